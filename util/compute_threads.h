// How many compute threads the programs run: one setting for every program
// and the window, from a flag, the PLUMARIS_THREADS environment variable or
// the default, which suits a desktop that other programs share.
#pragma once

#include <string>

namespace plumaris {

// The most compute threads any program takes; more only queue for cores.
constexpr int kMaxComputeThreads = 256;

// The environment variable scripts and tests set the thread count with.
constexpr const char* kThreadsVariable = "PLUMARIS_THREADS";

// The physical cores among the CPUs this process may run on (taskset and
// containers narrow them): the hardware threads of one core count once,
// since two threads on one core share its arithmetic units. At least 1.
int usable_physical_cores();

// The count a program uses when it is given none: PLUMARIS_THREADS when it
// is set, else usable_physical_cores(). Throws std::invalid_argument when
// PLUMARIS_THREADS is not a whole number from 1 to kMaxComputeThreads.
int default_compute_threads();

// `requested` threads (1 to kMaxComputeThreads), or the default for 0.
// Throws std::invalid_argument for anything else, naming the bounds.
int resolve_compute_threads(int requested);

// Sets the tensor library's threads and the step's pool to
// resolve_compute_threads(requested). Throws as that does.
void set_compute_threads(int requested);

// Sets the default once, unless a program has already set a count.
void set_default_compute_threads_once();

// The threads in use: the tensor library's intra-op setting.
int compute_threads();

// The help text of every --threads flag.
std::string threads_flag_help();

}  // namespace plumaris

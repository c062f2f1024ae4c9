#include "compute_threads.h"

#include <ATen/Parallel.h>

#include "openmp_environment.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>

namespace plumaris {
namespace {

std::atomic<bool> threads_chosen{false};

// A small file of /sys holding one integer, or -1 when it cannot be read.
long read_topology(int cpu, const char* name) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + name);
    long value = -1;
    if (!(in >> value)) return -1;
    return value;
}

int parse_count(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < 1 || value > kMaxComputeThreads) {
        throw std::invalid_argument(what + " is '" + text + "'; it must be a whole number from 1 to " +
                                    std::to_string(kMaxComputeThreads) + " (the compute threads)");
    }
    return static_cast<int>(value);
}

// Sets the tensor library's OpenMP threads to `count` for this thread and
// every thread that starts computing later. at::set_num_threads would also
// resize the tensor library's second pool (pthreadpool, used only by its
// mobile kernels, which nothing here runs): it makes that pool with a
// thread for every CPU and then again with `count`, a sizeable part of a start,
// and its new threads spin for a while on the cores the load needs. Each
// thread of the tensor library takes its count from OMP_NUM_THREADS when
// it first computes (at::init_num_threads), which the program answers
// (openmp_environment.h); this thread, which may have computed already, is
// set at once.
void use_compute_threads(int count) {
    plumaris_answer_thread_count(count);
    at::init_num_threads();
    // A tensor library that counts its threads some other way is told the
    // usual way.
    if (at::get_num_threads() != count) at::set_num_threads(count);
}

}  // namespace

int usable_physical_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    }
    std::set<std::pair<long, long>> cores;
    int cpus = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        ++cpus;
        const long package = read_topology(cpu, "physical_package_id");
        const long core = read_topology(cpu, "core_id");
        // Without a topology every CPU counts as a core of its own.
        cores.emplace(core < 0 ? cpu : package, core < 0 ? cpu : core);
    }
    return std::max(1, std::min(cpus, static_cast<int>(cores.size())));
}

int default_compute_threads() {
    if (const char* value = std::getenv(kThreadsVariable); value != nullptr && *value != '\0') {
        return parse_count(value, kThreadsVariable);
    }
    return usable_physical_cores();
}

int resolve_compute_threads(int requested) {
    if (requested == 0) return default_compute_threads();
    if (requested < 0 || requested > kMaxComputeThreads) {
        return parse_count(std::to_string(requested), "The thread count");
    }
    return requested;
}

void set_compute_threads(int requested) {
    use_compute_threads(resolve_compute_threads(requested));
    threads_chosen.store(true);
}

void set_default_compute_threads_once() {
    if (!threads_chosen.exchange(true)) use_compute_threads(default_compute_threads());
}

int compute_threads() { return at::get_num_threads(); }

std::string threads_flag_help() {
    return "Compute threads, 1-" + std::to_string(kMaxComputeThreads) + " (0: " + kThreadsVariable +
           " when set, else one per physical core this process may use)";
}

}  // namespace plumaris

#pragma once

// The compute threads that the tensor library's threads read, as
// OMP_NUM_THREADS, when they first compute (openmp_environment.cpp); 0
// gives back the environment's own value. The process environment itself
// is left as it is.
extern "C" void plumaris_answer_thread_count(int count) noexcept;

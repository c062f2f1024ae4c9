// What the tensor library's OpenMP reads from the environment, answered by
// the program: how long idle threads spin and the compute threads.
//
// OpenMP reads its wait settings once, through getenv, in its library's
// constructor, which the loader runs before any program code; and an
// environment changed before the C library has started is reset when it
// starts. So this library, which every program needs first, defines getenv
// itself: the loader binds every library's getenv to the first definition
// it finds, this one. It answers as the C library does (the first
// NAME=VALUE of the environment), except:
// - GOMP_SPINCOUNT reads kSpinCount when neither it nor OMP_WAIT_POLICY is
//   set: an idle thread spins for some tens of microseconds after a
//   parallel region, then sleeps. OpenMP's own default spins for
//   milliseconds, which takes the cores that a writer's browser, mail and
//   editor need, and on a busy machine its threads wait for cores held by
//   each other, so a run slows several times over; sleeping at once makes
//   every one of a prompt's many short regions wait for its threads to be
//   woken. A user's own OMP_WAIT_POLICY or GOMP_SPINCOUNT is kept.
// - Once the program has chosen its compute threads, OMP_NUM_THREADS and
//   MKL_NUM_THREADS read that count: each thread of the tensor library
//   takes its count from them when it first computes. Answered here rather
//   than written with setenv, which would race with threads reading the
//   environment, the environment stays the one the program was given, and
//   so does every child process's.
#include "openmp_environment.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

const char* lookup(const char* name) {
    if (name == nullptr || environ == nullptr) return nullptr;
    const std::size_t length = std::strlen(name);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    }
    return nullptr;
}

// About 10 microseconds by OpenMP's own estimate of 100,000 spins a
// millisecond (docs/performance.md: what it costs a busy machine and saves
// a prompt).
char kSpinCount[] = "1000";
std::atomic<int> chosen_threads{0};
// Each thread's answer for the thread count: valid until that thread's next
// call, as a getenv answer may be.
thread_local char count_text[16];

char* count_answer(int count) {
    char digits[16];
    int n = 0;
    for (; count > 0 && n < 15; count /= 10) digits[n++] = static_cast<char>('0' + count % 10);
    for (int i = 0; i < n; ++i) count_text[i] = digits[n - 1 - i];
    count_text[n] = '\0';
    return count_text;
}

}  // namespace

extern "C" void plumaris_answer_thread_count(int count) noexcept {
    chosen_threads.store(count > 0 ? count : 0, std::memory_order_release);
}

extern "C" char* getenv(const char* name) noexcept {
    if (name == nullptr) return nullptr;
    if (std::strcmp(name, "OMP_NUM_THREADS") == 0 || std::strcmp(name, "MKL_NUM_THREADS") == 0) {
        const int count = chosen_threads.load(std::memory_order_acquire);
        if (count > 0) return count_answer(count);
    }
    const char* value = lookup(name);
    if (value == nullptr && std::strcmp(name, "GOMP_SPINCOUNT") == 0 && lookup("OMP_WAIT_POLICY") == nullptr) {
        return kSpinCount;
    }
    return const_cast<char*>(value);
}

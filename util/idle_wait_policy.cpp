// Makes the tensor library's OpenMP threads sleep between parallel regions
// instead of spinning for them. Spinning threads take the cores that a
// writer's browser, mail and editor need, and on a busy machine they wait
// for cores held by each other, so a run slows several times over. The
// project's own pool spins for at most a fraction of a millisecond.
//
// OpenMP reads OMP_WAIT_POLICY once, in its library's constructor, which the
// loader runs before any program code, and an environment changed through
// the C library before the C library has started is reset when it starts.
// So this library's constructor runs first of all (the loader's initfirst
// flag), and when neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set it
// starts the program again, once, with OMP_WAIT_POLICY=PASSIVE added to the
// environment it was given: the second start finds the policy set and goes
// on. Only system calls are used, as the C library has not started yet.
// When the program cannot be started again (no /proc), it goes on with
// OpenMP's own bounded spinning. A user's own OMP_WAIT_POLICY or
// GOMP_SPINCOUNT is kept.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace {

bool starts_with(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text != *prefix) return false;
    }
    return true;
}

constexpr std::size_t kMaxEnvironment = 16384;
char kPassive[] = "OMP_WAIT_POLICY=PASSIVE";
char* environment[kMaxEnvironment + 2];

__attribute__((constructor)) void sleep_between_regions(int /*argc*/, char** argv, char** envp) {
    if (argv == nullptr || envp == nullptr) return;
    std::size_t n = 0;
    for (; envp[n] != nullptr; ++n) {
        if (starts_with(envp[n], "OMP_WAIT_POLICY=") || starts_with(envp[n], "GOMP_SPINCOUNT=")) return;
        if (n == kMaxEnvironment) return;
        environment[n] = envp[n];
    }
    environment[n] = kPassive;
    environment[n + 1] = nullptr;
    syscall(SYS_execve, "/proc/self/exe", argv, environment);
    // Not started again: OpenMP keeps its own bounded spinning.
}

}  // namespace

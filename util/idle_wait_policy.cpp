// Makes the tensor library's OpenMP threads sleep between parallel regions
// instead of spinning for them. Spinning threads take the cores that a
// writer's browser, mail and editor need, and on a busy machine they wait
// for cores held by each other, so a run slows several times over. The
// project's own pool spins for at most a fraction of a millisecond.
//
// OpenMP reads OMP_WAIT_POLICY once, through getenv, in its library's
// constructor, which the loader runs before any program code; and an
// environment changed before the C library has started is reset when it
// starts. So this library, which every program needs first, defines getenv
// itself: the loader binds every library's getenv to the first definition
// it finds, this one. It answers as the C library does (the first
// NAME=VALUE of the environment), except that OMP_WAIT_POLICY reads
// PASSIVE when neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set. A user's
// own OMP_WAIT_POLICY or GOMP_SPINCOUNT is kept, and the environment that
// child processes get is the one the program was given.
#include <unistd.h>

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

char kPassive[] = "PASSIVE";

}  // namespace

extern "C" char* getenv(const char* name) noexcept {
    const char* value = lookup(name);
    if (value == nullptr && std::strcmp(name, "OMP_WAIT_POLICY") == 0 && lookup("GOMP_SPINCOUNT") == nullptr) {
        return kPassive;
    }
    return const_cast<char*>(value);
}

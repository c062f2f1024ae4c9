// Makes the tensor library's OpenMP threads sleep between parallel regions
// instead of spinning for them. OpenMP reads OMP_WAIT_POLICY once, when its
// library starts, so this is a shared library of its own that each program
// names first among the libraries it needs: the loader starts it, and runs
// the constructor below, before the tensor library and OpenMP start.
//
// Spinning threads take the cores that a writer's browser, mail and editor
// need, and on a busy machine they wait for cores held by each other, so a
// run slows many times over. The project's own pool spins for at most a
// fraction of a millisecond. A user's own OMP_WAIT_POLICY or GOMP_SPINCOUNT
// is kept.
#include <cstdlib>

namespace {

__attribute__((constructor)) void sleep_between_regions() {
    if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
        setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
    }
}

}  // namespace

// Makes the C library keep memory the program frees for its next
// allocations instead of handing it back to the kernel at once. A forward
// over a prompt makes and drops tensors of megabytes per layer; by default
// each of them is a fresh mapping (or the heap's top is trimmed after it),
// so every one is page-faulted and zeroed by the kernel anew: a sizeable
// share of a long prompt's time, and more on a machine whose other processes
// contend for the kernel's page locks. Kept, they are reused warm. The
// peak stays the same; the memory kept is what the program already used.
// A library of its own that each program needs first, so that this runs
// before any allocation of size; a user's own MALLOC_MMAP_THRESHOLD_ or
// MALLOC_TRIM_THRESHOLD_ is kept.
#include <malloc.h>

#include <cstdlib>

namespace {

// Allocations up to this size come from the heap (the default starts at
// 128 KB and grows only to 32 MB): a prompt's largest activations, 500
// positions of 3072 floats, are 6 MB; the logits of a whole window are
// larger and stay mappings.
constexpr int kHeapUpTo = 64 << 20;
// Free memory at the heap's top kept before any is given back.
constexpr int kKeepAtTop = 256 << 20;

__attribute__((constructor)) void keep_freed_memory() {
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, kHeapUpTo);
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) mallopt(M_TRIM_THRESHOLD, kKeepAtTop);
}

}  // namespace

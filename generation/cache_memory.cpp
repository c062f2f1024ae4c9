#include "cache_memory.h"

#include <ATen/ops/from_blob.h>
#include <ATen/ops/zeros.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "model_error.h"

namespace plumaris {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A zeroed anonymous mapping of `bytes` (a multiple of kHugePage) starting
// on a huge-page boundary; every page present.
void* map_zeroed(std::size_t bytes) {
    // Map one huge page more and trim, so that the start is aligned.
    const std::size_t span = bytes + kHugePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw ModelError("Cannot reserve " + std::to_string(bytes >> 20) +
                         " MiB for the key/value cache: " + std::strerror(errno));
    }
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(p, aligned - start);
    if (start + span > aligned + bytes) {
        ::munmap(reinterpret_cast<void*>(aligned + bytes), start + span - (aligned + bytes));
    }
    auto* base = reinterpret_cast<char*>(aligned);
    // Huge pages where the system allows them on request; it is only advice.
    ::madvise(base, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (::madvise(base, bytes, MADV_POPULATE_WRITE) == 0) return base;
#endif
    // Kernels before 5.14: touch every page instead.
    for (std::size_t at = 0; at < bytes; at += 4096) base[at] = 0;
    return base;
}

}  // namespace

at::Tensor zeroed_cache_tensor(at::IntArrayRef sizes, const at::TensorOptions& options) {
    if (!options.device().is_cpu()) return at::zeros(sizes, options.dtype(at::kFloat));
    int64_t count = 1;
    for (const int64_t s : sizes) count *= s;
    if (count == 0) return at::zeros(sizes, options.dtype(at::kFloat));
    const std::size_t bytes = (static_cast<std::size_t>(count) * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
    void* base = map_zeroed(bytes);
    return at::from_blob(
        base, sizes, [bytes](void* p) { ::munmap(p, bytes); }, options.dtype(at::kFloat));
}

}  // namespace plumaris

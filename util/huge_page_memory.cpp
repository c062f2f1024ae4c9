#include "huge_page_memory.h"

#include <ATen/ops/from_blob.h>
#include <c10/core/ScalarType.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "model_error.h"

namespace plumaris {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallPage = 4096;

}  // namespace

std::shared_ptr<HugePageMemory> HugePageMemory::map(std::size_t bytes, bool populate, const std::string& what) {
    // Whole small pages: the system backs each whole huge page of the range
    // with one, and the rest (all of a small cache's) with small pages, so
    // that a cache of a few positions does not take, and zero, 2 MiB.
    bytes = std::max<std::size_t>(1, (bytes + kSmallPage - 1) / kSmallPage) * kSmallPage;
    // Map one huge page more and trim, so that the start is aligned.
    const std::size_t span = bytes + kHugePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        throw ModelError("Cannot reserve " + std::to_string(bytes >> 20) + " MiB for " + what + ": " +
                         std::strerror(errno));
    }
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(p, aligned - start);
    if (start + span > aligned + bytes) {
        ::munmap(reinterpret_cast<void*>(aligned + bytes), start + span - (aligned + bytes));
    }
    auto* base = reinterpret_cast<char*>(aligned);
    ::madvise(base, bytes, MADV_HUGEPAGE);  // only advice
    if (populate) {
#ifdef MADV_POPULATE_WRITE
        if (::madvise(base, bytes, MADV_POPULATE_WRITE) != 0)
#endif
        {
            // Kernels before 5.14: touch every page instead.
            for (std::size_t at = 0; at < bytes; at += kSmallPage) base[at] = 0;
        }
    }
    return std::shared_ptr<HugePageMemory>(new HugePageMemory(base, bytes));
}

HugePageMemory::~HugePageMemory() { ::munmap(data_, size_); }

void HugePageMemory::release(const void* p, std::size_t n) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(p), end = begin + n;
    const auto first = reinterpret_cast<std::uintptr_t>(data_), last = first + size_;
    if (begin < first || end > last) return;
    const std::uintptr_t from = (begin + kSmallPage - 1) / kSmallPage * kSmallPage, to = end / kSmallPage * kSmallPage;
    if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

at::Tensor HugePageMemory::tensor(std::size_t offset, at::IntArrayRef sizes, at::ScalarType dtype) {
    std::size_t count = 1;
    for (const int64_t s : sizes) count *= static_cast<std::size_t>(s);
    // Testing offset first keeps the unsigned size_ - offset from wrapping.
    if (offset > size_ || count * c10::elementSize(dtype) > size_ - offset) {
        throw std::logic_error("a tensor past the end of its huge-page memory");
    }
    // The deleter's body is empty because its capture does the work: destroying it drops the
    // reference.
    return at::from_blob(
        data_ + offset, sizes, [keep = shared_from_this()](void*) {}, at::TensorOptions().dtype(dtype));
}

}  // namespace plumaris

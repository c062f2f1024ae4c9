/*
 * Makes zeroed tensors, mapping huge pages for non-empty CPU ones and leaving other devices and
 * empty shapes to at::zeros.
 */
#include "cache_memory.h"

#include <ATen/ops/zeros.h>

#include "huge_page_memory.h"

namespace plumaris {

at::Tensor zeroed_cache_tensor(at::IntArrayRef sizes, const at::TensorOptions& options) {
    const at::ScalarType type = options.dtype().toScalarType();
    if (!options.device().is_cpu()) return at::zeros(sizes, options);
    int64_t count = 1;
    for (const int64_t s : sizes) count *= s;
    // One zero dimension makes the whole product 0, leaving no bytes to map.
    if (count == 0) return at::zeros(sizes, options);
    return HugePageMemory::map(static_cast<std::size_t>(count) * at::elementSize(type), true, "the key/value cache")
        ->tensor(0, sizes, type);
}

}  // namespace plumaris

#include "weight_arena.h"

#include <ATen/ops/empty.h>
#include <c10/core/ScalarType.h>

#include "huge_page_memory.h"
#include "safetensors.h"

namespace plumaris {

// Not put in place up front: each page arrives as the weights are copied
// into it, while the file's pages are given back, so the two never sit side
// by side whole (populated at once, loading would take twice the file).
WeightArena::WeightArena(std::size_t bytes)
    : memory_(bytes > 0 ? HugePageMemory::map(bytes, false, "the model's weights") : nullptr) {}

std::size_t WeightArena::bytes_for(std::size_t nbytes) {
    return (nbytes + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment;
}

at::Tensor WeightArena::empty(at::IntArrayRef sizes, at::ScalarType dtype) {
    std::size_t nbytes = c10::elementSize(dtype);
    for (const int64_t s : sizes) nbytes *= static_cast<std::size_t>(s);
    if (memory_ == nullptr || bytes_for(nbytes) > memory_->size() - used_) return at::empty(sizes, dtype);
    at::Tensor t = memory_->tensor(used_, sizes, dtype);
    used_ += bytes_for(nbytes);
    return t;
}

}  // namespace plumaris

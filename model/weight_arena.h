// Where a model keeps the weights its single-token step streams every token
// (the matrices, their q8_0 scales, the embedding and head): one mapping in
// huge pages, sized for them all at once, each tensor starting on a cache
// line. The tensors keep the mapping alive.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <memory>

namespace plumaris {

class HugePageMemory;

class WeightArena {
public:
    // Room for tensors of `bytes` in all, counting each rounded up to
    // kTensorAlignment (see bytes_for).
    explicit WeightArena(std::size_t bytes);

    // What a tensor of `nbytes` takes in an arena.
    static std::size_t bytes_for(std::size_t nbytes);

    // An uninitialised contiguous tensor taken from the arena; from the tensor
    // library's allocator once the arena is full.
    at::Tensor empty(at::IntArrayRef sizes, at::ScalarType dtype);

private:
    std::shared_ptr<HugePageMemory> memory_;
    std::size_t used_ = 0;
};

}  // namespace plumaris

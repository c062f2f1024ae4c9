// NaN and infinite values in stored weights. A damaged file, or a model
// whose training diverged, is refused when it loads, by tensor and element,
// rather than giving NaN figures or failing deep inside a forward pass.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>

namespace plumaris {

// The flat index of the first element of `t` (float32, float16 or bfloat16,
// on the CPU) that is NaN or infinite, or -1 when every one is finite.
// Reads the bits in place, without converting or allocating, when `t` is
// contiguous.
int64_t first_non_finite(const at::Tensor& t);

// "NaN at [3, 17]" or "-inf at [2]": element `flat_index` of `t`, for a message.
std::string non_finite_text(const at::Tensor& t, int64_t flat_index);

}  // namespace plumaris

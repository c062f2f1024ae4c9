// Top-k and nucleus (top-p) filtering of a logit vector.
#pragma once

#include <ATen/core/Tensor.h>

#include <limits>

namespace plumaris {

// Sets every logit outside the top k, then outside the smallest set of most
// probable tokens whose mass passes top_p, to filter_value; in place, and
// returns the same vector. A bound of 0 or below switches its stage off.
// Throws std::invalid_argument unless `logits` is one-dimensional.
at::Tensor& top_k_top_p_filtering(at::Tensor& logits, int64_t top_k = 0, double top_p = 0.0,
                                  double filter_value = -std::numeric_limits<double>::infinity());

}  // namespace plumaris

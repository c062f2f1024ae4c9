// The batched forward's side of the key/value cache: rows written in the
// cache's element type and read back as float32, the same rows the
// single-token step writes and reads (kernels::store_cached).
#pragma once

#include <ATen/core/Tensor.h>

namespace plumaris {

// x [H, L, hd] (float32) stored into rows [H, L, row] of the cache.
void write_cached(const at::Tensor& rows, const at::Tensor& x);
// rows [H, T, row] of the cache as float32 [H, T, hd].
at::Tensor read_cached(const at::Tensor& rows, int64_t hd);

}  // namespace plumaris

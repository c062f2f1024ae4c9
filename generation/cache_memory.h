// Memory for the key/value cache: a zeroed tensor whose pages are all in
// place before the first step writes to it.
#pragma once

#include <ATen/core/Tensor.h>

namespace plumaris {

// A zeroed tensor of `sizes` with `options`' device and element type. On
// the CPU it is one anonymous mapping asked for in huge pages and filled in
// by the kernel in one call: a fresh cache faulted in page by page cost
// 150-190 ms at GPT-2-small size (75 MB), once for every sample; this way
// 5 ms (the process's first 80-100 ms, while the kernel gathers its huge
// pages).
at::Tensor zeroed_cache_tensor(at::IntArrayRef sizes, const at::TensorOptions& options);

}  // namespace plumaris

// Writing named float tensors as a safetensors file.
#pragma once

#include <ATen/core/Tensor.h>

#include <string>
#include <utility>
#include <vector>

#include "safetensors.h"

namespace plumaris {

// Writes the tensors in the given order, converted to `dtype` (F32, F16 or
// BF16). Throws ModelError when the file cannot be written.
void save_safetensors(const std::string& path, const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                      DType dtype);

}  // namespace plumaris

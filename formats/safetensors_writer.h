// Writing named tensors as a safetensors file.
#pragma once

#include <ATen/core/Tensor.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "safetensors.h"

namespace plumaris {

// Writes the tensors, converted to `dtype` (F32, F16 or BF16), the header
// listing them in the given order and the data area starting each on a
// cache line where the sizes allow (kTensorAlignment). Throws ModelError
// when the file cannot be written.
void save_safetensors(const std::string& path, const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                      DType dtype);
// The same keeping each tensor's own type (float32, float16, bfloat16,
// int8), with `metadata` added to the header's __metadata__.
void save_safetensors(const std::string& path, const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                      const std::map<std::string, std::string>& metadata);

}  // namespace plumaris

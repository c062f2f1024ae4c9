// Reading a state dict that torch.save wrote (pytorch_model.bin), in the zip
// format and in the legacy format before it, without running the pickle:
// only the globals a state dict needs are accepted.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace plumaris {

class MappedFile;

// Name -> tensor; float32, float16 and bfloat16 tensors as stored, other
// floating point tensors as float32. Storages are views of the mapped file
// where they lie whole and aligned in it (the zip format's uncompressed
// records, the legacy format's data); `mapping`, when given, receives the
// mapping. Throws ModelError naming the file and what is wrong.
std::map<std::string, at::Tensor> load_torch_state_dict(const std::string& path,
                                                        std::shared_ptr<const MappedFile>* mapping = nullptr);

// The same over the file's bytes; `what` names them in errors. Tensors may
// point into the bytes, which `owner` keeps alive.
std::map<std::string, at::Tensor> parse_torch_state_dict(const std::uint8_t* data, std::size_t size,
                                                         const std::string& what, std::shared_ptr<const void> owner);
std::map<std::string, at::Tensor> parse_torch_state_dict(const std::string& bytes, const std::string& what);

}  // namespace plumaris

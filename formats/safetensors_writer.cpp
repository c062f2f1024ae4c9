#include "safetensors_writer.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "model_error.h"
#include "tensor_dtype.h"

namespace plumaris {

void save_safetensors(const std::string& path, const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                      DType dtype) {
    std::vector<std::pair<std::string, at::Tensor>> converted;
    for (const auto& [name, tensor] : tensors) converted.emplace_back(name, tensor.detach().to(scalar_type_of(dtype)));
    save_safetensors(path, converted, std::map<std::string, std::string>{});
}

void save_safetensors(const std::string& path, const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                      const std::map<std::string, std::string>& metadata) {
    std::vector<at::Tensor> data;
    for (const auto& entry : tensors) data.push_back(entry.second.detach().to(at::kCPU).contiguous());
    // The data laid out with every tensor whose size is a whole number of
    // cache lines first, so that each of those starts on one (the format
    // allows no gaps between tensors); the header keeps the given order.
    std::vector<std::size_t> placement(data.size());
    for (std::size_t i = 0; i < placement.size(); ++i) placement[i] = i;
    std::stable_partition(placement.begin(), placement.end(),
                          [&data](std::size_t i) { return data[i].nbytes() % kTensorAlignment == 0; });
    std::vector<std::size_t> offsets(data.size());
    std::size_t offset = 0;
    for (std::size_t i : placement) {
        offsets[i] = offset;
        offset += data[i].nbytes();
    }
    nlohmann::ordered_json header;
    for (std::size_t i = 0; i < data.size(); ++i) {
        header[tensors[i].first] = {{"dtype", dtype_name(dtype_of(data[i].scalar_type()))},
                                    {"shape", data[i].sizes().vec()},
                                    {"data_offsets", {offsets[i], offsets[i] + data[i].nbytes()}}};
    }
    header["__metadata__"] = {{"format", "pt"}};
    for (const auto& [key, value] : metadata) header["__metadata__"][key] = value;
    std::string text = header.dump();
    // Spaces after the header start the data area on a cache line.
    text.append((kTensorAlignment - (8 + text.size()) % kTensorAlignment) % kTensorAlignment, ' ');

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw ModelError("Cannot write '" + path + "'");
    const uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (std::size_t i : placement) {
        out.write(static_cast<const char*>(data[i].data_ptr()), static_cast<std::streamsize>(data[i].nbytes()));
    }
    out.flush();
    if (!out) throw ModelError("Cannot write '" + path + "'");
}

}  // namespace plumaris

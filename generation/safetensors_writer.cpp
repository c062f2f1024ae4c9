/*
 * Turns a list of named tensors into one file: an 8-byte little-endian header length, a JSON
 * header, then the raw tensor bytes back to back. The overload taking a dtype converts each tensor
 * and hands the results to the one taking metadata, which does the writing. The CPU copies and the
 * whole header are made before the file is opened, so an exception while preparing them leaves an
 * existing file untouched.
 */
#include "safetensors_writer.h"

#include <ATen/ATen.h>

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
    nlohmann::ordered_json header;
    std::size_t offset = 0;
    for (const auto& [name, tensor] : tensors) {
        data.push_back(tensor.detach().to(at::kCPU).contiguous());
        const std::size_t bytes = static_cast<std::size_t>(data.back().nbytes());
        // Offsets count from the start of the data area, not of the file: tensors of 24 and 16
        // bytes get [0, 24] and [24, 40].
        header[name] = {{"dtype", dtype_name(dtype_of(data.back().scalar_type()))},
                        {"shape", data.back().sizes().vec()},
                        {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    header["__metadata__"] = {{"format", "pt"}};
    for (const auto& [key, value] : metadata) header["__metadata__"][key] = value;
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');  // keeps the data area 8-byte aligned

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw ModelError("Cannot write '" + path + "'");
    const uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& t : data) out.write(static_cast<const char*>(t.data_ptr()), static_cast<std::streamsize>(t.nbytes()));
    // Flushing first lets the check below see write errors that buffering would hide, such as a
    // full disk.
    out.flush();
    if (!out) throw ModelError("Cannot write '" + path + "'");
}

}  // namespace plumaris

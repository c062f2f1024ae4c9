// The safetensors container: an 8-byte little-endian header length, a JSON
// header describing each tensor, then the raw data area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "element_type.h"

namespace plumaris {

// The writer starts the data area, and every tensor whose size allows it, on
// this boundary (a cache line), so that a reader can use them in place with
// aligned loads.
inline constexpr std::size_t kTensorAlignment = 64;

struct TensorEntry {
    std::string name;
    DType dtype;
    std::vector<int64_t> shape;
    std::size_t begin;  // absolute byte offsets in the file
    std::size_t end;
};

// Parses and checks the header of a safetensors file held in memory: the
// header lies within the file, every tensor's dtype is one we read, its byte
// size matches dtype x shape, and the data ranges lie inside the data area
// without overlapping. Throws ModelError naming `what` and the tensor.
// Reads no byte past the header, so `data` may hold the header alone while
// `size` is the whole file's.
std::vector<TensorEntry> parse_safetensors(const std::uint8_t* data, std::size_t size, const std::string& what);

// The header's "__metadata__" strings (empty when it has none) of a file
// whose header parse_safetensors accepted; entries that are not strings are
// left out.
std::map<std::string, std::string> safetensors_metadata(const std::uint8_t* data, std::size_t size);

// The header of the safetensors file at `path`, read and checked as above
// without reading the data area.
std::vector<TensorEntry> read_safetensors_header(const std::string& path);

// How a file's tensors are stored, as users are shown it: "q8_0" when it
// holds int8 matrices, else the one element type ("F32", "F16", "BF16"), or
// the types joined by "+" when they differ.
std::string precision_label(const std::vector<TensorEntry>& entries);

}  // namespace plumaris

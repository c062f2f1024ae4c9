// The safetensors container: an 8-byte little-endian header length, a JSON
// header describing each tensor, then the raw data area.
#pragma once

#include <cstddef>
#include <cstdint>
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
std::vector<TensorEntry> parse_safetensors(const std::uint8_t* data, std::size_t size, const std::string& what);

}  // namespace plumaris

// The element types of stored tensors, shared by the file formats and the
// kernels that compute on them in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plumaris {

enum class DType { F32, F16, BF16, I8 };

// q8_0 weights: rows of int8 in blocks of this many, each block with its own
// float16 scale (the value is q * scale).
inline constexpr int64_t kQ8Block = 32;

inline std::size_t element_size(DType dtype) { return dtype == DType::F32 ? 4 : dtype == DType::I8 ? 1 : 2; }

inline const char* dtype_name(DType dtype) {
    switch (dtype) {
        case DType::F32: return "F32";
        case DType::F16: return "F16";
        case DType::BF16: return "BF16";
        case DType::I8: return "I8";
    }
    return "?";
}

}  // namespace plumaris

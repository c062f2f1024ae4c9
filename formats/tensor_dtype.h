// The file formats' element types and the tensor library's, one to one.
#pragma once

#include <c10/core/ScalarType.h>

#include <string>

#include "model_error.h"
#include "safetensors.h"

namespace plumaris {

inline at::ScalarType scalar_type_of(DType dtype) {
    switch (dtype) {
        case DType::F32: return at::kFloat;
        case DType::F16: return at::kHalf;
        case DType::BF16: return at::kBFloat16;
        case DType::I8: return at::kChar;
    }
    return at::kFloat;
}

// Throws ModelError for a type no file format here holds.
inline DType dtype_of(at::ScalarType type) {
    switch (type) {
        case at::kFloat: return DType::F32;
        case at::kHalf: return DType::F16;
        case at::kBFloat16: return DType::BF16;
        case at::kChar: return DType::I8;
        default: throw ModelError(std::string("Tensors of ") + c10::toString(type) + " are not read or written here");
    }
}

}  // namespace plumaris

#include "cached_rows.h"

#include <ATen/ATen.h>

#include "decode_kernels.h"
#include "tensor_dtype.h"

namespace plumaris {

void write_cached(const at::Tensor& rows, const at::Tensor& x) {
    if (rows.scalar_type() != at::kChar) {
        rows.copy_(x);
        return;
    }
    // int8 rows are made by the step's own kernel, so that a position fed
    // with the prompt and one fed alone hold the same bytes.
    const at::Tensor from = x.contiguous();
    const int64_t H = from.size(0), L = from.size(1), hd = from.size(2);
    const float* in = from.data_ptr<float>();
    int8_t* out = static_cast<int8_t*>(rows.data_ptr());
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t l = 0; l < L; ++l) {
            kernels::store_cached(in + (h * L + l) * hd, hd, DType::I8, out + h * rows.stride(0) + l * rows.stride(1));
        }
    }
}

at::Tensor read_cached(const at::Tensor& rows, int64_t hd) {
    if (rows.scalar_type() != at::kChar) return rows.to(at::kFloat);
    const int64_t row = kernels::cached_row_elements(DType::I8, hd);
    const at::Tensor scales = rows.narrow(2, row - 4, 4).view(at::kFloat);  // [H, T, 1]
    return rows.narrow(2, 0, hd).to(at::kFloat).mul_(scales);
}

}  // namespace plumaris

// The numeric kernels of the single-token step, over raw buffers. Weights
// stay in their stored precision (F32, F16, BF16) and are widened exactly to
// float32 in registers. SIMD through Highway, chosen at run time for the CPU.
#pragma once

#include <cstdint>

#include "safetensors.h"

namespace plumaris::kernels {

// y[r] = w[r] . x for r in [r0, r1): a weight held [rows, cols], rows = outputs.
void dot_rows(const void* w, DType dtype, int64_t cols, int64_t r0, int64_t r1, const float* x, float* y);

// Row `row` of a weight stored [rows, cols], widened to float32.
void widen_row(const void* w, DType dtype, int64_t cols, int64_t row, float* out);

// The same for q8_0 weights: int8 rows with one float16 scale (its bits)
// per block of kQ8Block, [rows, ceil(cols / kQ8Block)].
void dot_rows_q8(const int8_t* w, const uint16_t* scales, int64_t cols, int64_t r0, int64_t r1, const float* x,
                 float* y);
void widen_row_q8(const int8_t* w, const uint16_t* scales, int64_t cols, int64_t row, float* out);

// scores[s] = (q . k_s) * scale for the T keys of length hd at k + s * stride.
void attention_scores(const float* q, const float* k, int64_t T, int64_t hd, int64_t stride, float scale, float* scores);
// out[0, hd) = sum_s p[s] * v_s for the T values at v + s * stride.
void weighted_sum(const float* p, const float* v, int64_t T, int64_t hd, int64_t stride, float* out);
// The sum of n floats: reads them as fast as the memory gives them.
float sum(const float* a, int64_t n);

// The name of the instruction set chosen for this CPU ("AVX2", ...).
const char* target_name();

}  // namespace plumaris::kernels

// The numeric kernels of the single-token step, and the widening of weight
// rows for the batched forward, over raw buffers. Weights stay in their
// stored precision (F32, F16, BF16, q8_0) and are widened in registers.
// SIMD through Highway, chosen at run time for the CPU.
#pragma once

#include <cstdint>
#include <vector>

#include "safetensors.h"

namespace plumaris::kernels {

// A weight is held [rows, cols], rows = outputs, in its stored precision.
// A q8_0 weight (DType::I8) has one float16 scale (its bits) per block of
// kQ8Block along a row, [rows, ceil(cols / kQ8Block)], and both lie in
// groups of four rows (q8_layout.h); `scales` is null for every other
// precision.

// x as the q8_0 kernel reads it: each whole block of kQ8Block values
// rounded to int16 against the block's largest magnitude (an error below
// 1.6e-5 of it, far below the 8-bit weights' own), with that scale. Made
// once per product and shared by the threads taking its rows.
struct Q8Input {
    std::vector<int16_t> values;
    std::vector<float> scales;
    std::vector<float> group_scales;  // each of `scales` four times, as a group of rows takes them
};
void quantize_input(const float* x, int64_t cols, Q8Input& out);

// y[r] = w[r] . x for r in [r0, r1). F32, F16 and BF16 weights are widened
// exactly and computed in float32; q8_0 weights take x as `q8x` (made from
// x by quantize_input here when null; the tail of a partial last block is
// computed from x in float).
void dot_rows(const void* w, DType dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
              const float* x, float* y, const Q8Input* q8x = nullptr);

// Rows [r0, r1) widened to float32 into out [(r1 - r0), cols]: exactly, and
// for q8_0 each value times its block's scale, rounded once.
void widen_rows(const void* w, DType dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
                float* out);

// The key/value cache holds rows of hd values: float32 (DType::F32), or
// int8 (DType::I8): hd values against the row's largest magnitude, padded
// to whole four bytes, then the row's float32 scale (largest / 127), so
// cached_row_elements bytes a row.
inline int64_t cached_row_elements(DType type, int64_t hd) { return type == DType::I8 ? (hd + 3) / 4 * 4 + 4 : hd; }
// n values of x stored into the cache at out in its type: int8 as
// round(x / scale) to nearest, ties to even, and the row's scale (n is then
// the whole row's hd).
void store_cached(const float* x, int64_t n, DType type, void* out);
// scores[s] = (q . k_s) * scale for the T keys of length hd at k + s * stride
// (counted in elements of `type`; an int8 key's values times its scale).
// For `heads` heads at once: head j's query at q + j * hd, its keys at
// k + j * head_stride, its scores at scores + j * T; each head's scores are
// the same bits as alone.
void attention_scores(const float* q, const void* k, DType type, int64_t T, int64_t hd, int64_t stride, float scale,
                      float* scores, int64_t heads = 1, int64_t head_stride = 0);
// out[0, hd) = sum_s p[s] * v_s for the T values at v + s * stride. For
// `heads` heads at once: head j's weights at p + j * T, its values at
// v + j * head_stride, its output at out + j * hd.
void weighted_sum(const float* p, const void* v, DType type, int64_t T, int64_t hd, int64_t stride, float* out,
                  int64_t heads = 1, int64_t head_stride = 0);
// exp(v - max v) / sum of them, in place; exp within 1 ulp.
void softmax(float* v, int64_t n);
// out = (x - mean) / sqrt(var + eps) * w + b over n values, the mean and
// variance summed in double.
void layer_norm(const float* x, int64_t n, const float* w, const float* b, double eps, float* out);
// GPT-2's GELU (the tanh form), in place; tanh within 4 ulp.
void gelu_tanh(float* v, int64_t n);
// The sum of n floats: reads them as fast as the memory gives them.
float sum(const float* a, int64_t n);
// The bytes at p added up as 64-bit words and folded into one: reads any
// data as fast as the memory gives it, without arithmetic on its values
// beyond that.
uint64_t read_bytes(const void* p, int64_t bytes);

// The name of the instruction set chosen for this CPU ("AVX2", ...).
const char* target_name();

}  // namespace plumaris::kernels

// Products of weight rows with vectors, and rows widened for the batched
// forward, over raw buffers: the weights stay in their stored precision
// (F32, F16, BF16, q8_0) and are widened in registers. SIMD through
// Highway, chosen at run time for the CPU.
#pragma once

#include <cstdint>
#include <vector>

#include "element_type.h"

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

// ys[b][r] = w[r] . xs[b] for r in [r0, r1) and b in [0, count), each row
// read from memory once for all the vectors; every ys[b][r] is the same bits
// as dot_rows gives for xs[b] alone. q8_0 weights take each x as q8xs[b].
void dot_rows_many(const void* w, DType dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0,
                   int64_t r1, const float* const* xs, float* const* ys, int64_t count,
                   const Q8Input* const* q8xs = nullptr);

// Rows [r0, r1) widened to float32 into out [(r1 - r0), cols]: exactly, and
// for q8_0 each value times its block's scale, rounded once. `past_caches`
// for rows more than the caches keep until they are read (a matrix widened
// for a product): the stores bypass the caches where out is aligned to the
// vectors, so that no line is read before it is written, and reach memory
// before widen_rows returns.
void widen_rows(const void* w, DType dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
                float* out, bool past_caches = false);

// The name of the instruction set chosen for this CPU ("AVX2", ...).
const char* target_name();

}  // namespace plumaris::kernels

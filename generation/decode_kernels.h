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

float dot(const float* a, const float* b, int64_t n);
// The sum of n floats: reads them as fast as the memory gives them.
float sum(const float* a, int64_t n);
// y += a * x
void axpy(float a, const float* x, float* y, int64_t n);

// The name of the instruction set chosen for this CPU ("AVX2", ...).
const char* target_name();

}  // namespace plumaris::kernels

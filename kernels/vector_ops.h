// Operations over one vector of float32: softmax, layer norm, GELU, a sum;
// and the plain read of any bytes that the benchmarks measure memory with.
// SIMD through Highway, chosen at run time for the CPU.
#pragma once

#include <cstdint>

namespace plumaris::kernels {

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

}  // namespace plumaris::kernels

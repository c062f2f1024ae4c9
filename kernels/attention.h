// The attention of the single-token step over the key/value cache, and the
// cache's rows: float32, or int8 with a scale a row. SIMD through Highway,
// chosen at run time for the CPU.
#pragma once

#include <cstdint>

#include "element_type.h"

namespace plumaris::kernels {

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

}  // namespace plumaris::kernels

#include "decode_kernels.h"

#include <cstring>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decode_kernels.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>

#ifndef PLUMARIS_DECODE_KERNELS_SCALAR
#define PLUMARIS_DECODE_KERNELS_SCALAR
namespace plumaris::kernels {

// IEEE half to float, exactly (subnormals, infinities and NaN included).
inline float f32_from_f16_bits(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal: normalise
        int e = -1;
        do {
            ++e;
            mantissa <<= 1;
        } while ((mantissa & 0x400u) == 0);
        bits = sign | (static_cast<uint32_t>(112 - e) << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline float f32_from_bf16_bits(uint16_t b) {
    const uint32_t bits = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

template <typename T>
inline float widen_scalar(const T* p) {
    if constexpr (sizeof(T) == 4) {
        return *reinterpret_cast<const float*>(p);
    } else {
        uint16_t bits;
        std::memcpy(&bits, p, sizeof bits);
        return std::is_same_v<T, hwy::bfloat16_t> ? f32_from_bf16_bits(bits) : f32_from_f16_bits(bits);
    }
}

template <typename T>
void widen_row_as(const T* p, int64_t cols, float* out) {
    for (int64_t i = 0; i < cols; ++i) out[i] = widen_scalar(p + i);
}

}  // namespace plumaris::kernels
#endif

HWY_BEFORE_NAMESPACE();
namespace plumaris::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

// N float32 lanes of weights at p, widened from their stored type.
template <typename T>
HWY_INLINE hn::Vec<DF> load_widened(DF df, const T* HWY_RESTRICT p) {
    if constexpr (std::is_same_v<T, float>) {
        return hn::LoadU(df, p);
    } else {
        const hn::Rebind<T, DF> dn;
        return hn::PromoteTo(df, hn::LoadU(dn, p));
    }
}

template <typename T>
HWY_INLINE float DotT(const T* HWY_RESTRICT a, const float* HWY_RESTRICT b, int64_t n) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    auto s0 = hn::Zero(df), s1 = hn::Zero(df), s2 = hn::Zero(df), s3 = hn::Zero(df);
    int64_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N) {
        s0 = hn::MulAdd(load_widened(df, a + i), hn::LoadU(df, b + i), s0);
        s1 = hn::MulAdd(load_widened(df, a + i + N), hn::LoadU(df, b + i + N), s1);
        s2 = hn::MulAdd(load_widened(df, a + i + 2 * N), hn::LoadU(df, b + i + 2 * N), s2);
        s3 = hn::MulAdd(load_widened(df, a + i + 3 * N), hn::LoadU(df, b + i + 3 * N), s3);
    }
    for (; i + N <= n; i += N) s0 = hn::MulAdd(load_widened(df, a + i), hn::LoadU(df, b + i), s0);
    float sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
    for (; i < n; ++i) sum += widen_scalar(a + i) * b[i];
    return sum;
}

template <typename T>
void DotRowsT(const T* w, int64_t cols, int64_t r0, int64_t r1, const float* x, float* y) {
    for (int64_t r = r0; r < r1; ++r) y[r] = DotT(w + r * cols, x, cols);
}

// One q8_0 row: per block, the int8 values widened and multiplied with x,
// then scaled; the scaled blocks add up in a vector.
HWY_INLINE float DotQ8Row(const int8_t* HWY_RESTRICT w, const float* HWY_RESTRICT scales, int64_t cols,
                          const float* HWY_RESTRICT x) {
    const DF df;
    const hn::Rebind<int32_t, DF> di;
    const hn::Rebind<int8_t, DF> d8;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    auto total = hn::Zero(df);
    const int64_t full = cols / kQ8Block;
    for (int64_t b = 0; b < full; ++b) {
        const int8_t* q = w + b * kQ8Block;
        const float* xb = x + b * kQ8Block;
        auto block = hn::Zero(df);
        for (int64_t i = 0; i < kQ8Block; i += N) {
            block = hn::MulAdd(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, q + i))), hn::LoadU(df, xb + i), block);
        }
        total = hn::MulAdd(block, hn::Set(df, scales[b]), total);
    }
    float sum = hn::GetLane(hn::SumOfLanes(df, total));
    if (full * kQ8Block < cols) {
        float tail = 0.0f;
        for (int64_t i = full * kQ8Block; i < cols; ++i) tail += static_cast<float>(w[i]) * x[i];
        sum += tail * scales[full];
    }
    return sum;
}

void DotRowsQ8(const int8_t* w, const uint16_t* scales, int64_t cols, int64_t r0, int64_t r1, const float* x,
               float* y) {
    const int64_t blocks = (cols + kQ8Block - 1) / kQ8Block;
    // Each row's scales widened once, a vector at a time.
    const DF df;
    const hn::Rebind<hwy::float16_t, DF> dh;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    std::vector<float> widened(static_cast<std::size_t>(blocks + N));
    for (int64_t r = r0; r < r1; ++r) {
        const auto* s = reinterpret_cast<const hwy::float16_t*>(scales + r * blocks);
        int64_t b = 0;
        for (; b + N <= blocks; b += N) hn::StoreU(hn::PromoteTo(df, hn::LoadU(dh, s + b)), df, widened.data() + b);
        for (; b < blocks; ++b) widened[static_cast<std::size_t>(b)] = widen_scalar(s + b);
        y[r] = DotQ8Row(w + r * cols, widened.data(), cols, x);
    }
}

void DotRows(const void* w, int dtype, int64_t cols, int64_t r0, int64_t r1, const float* x, float* y) {
    switch (static_cast<DType>(dtype)) {
        case DType::F32: return DotRowsT(static_cast<const float*>(w), cols, r0, r1, x, y);
        case DType::F16: return DotRowsT(static_cast<const hwy::float16_t*>(w), cols, r0, r1, x, y);
        case DType::BF16: return DotRowsT(static_cast<const hwy::bfloat16_t*>(w), cols, r0, r1, x, y);
        case DType::I8: return;  // q8_0 needs its scales: DotRowsQ8
    }
}

// scores[s] = (q . k_s) * scale for the T keys at k + s * stride.
void AttentionScores(const float* HWY_RESTRICT q, const float* HWY_RESTRICT k, int64_t T, int64_t hd, int64_t stride,
                     float scale, float* HWY_RESTRICT scores) {
    for (int64_t s = 0; s < T; ++s) scores[s] = DotT(k + s * stride, q, hd) * scale;
}

// out = sum_s p[s] * v_s for the T values at v + s * stride.
void WeightedSum(const float* HWY_RESTRICT p, const float* HWY_RESTRICT v, int64_t T, int64_t hd, int64_t stride,
                 float* HWY_RESTRICT out) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    for (int64_t i = 0; i < hd; ++i) out[i] = 0.0f;
    for (int64_t s = 0; s < T; ++s) {
        const auto ps = hn::Set(df, p[s]);
        const float* row = v + s * stride;
        int64_t i = 0;
        for (; i + N <= hd; i += N) hn::StoreU(hn::MulAdd(ps, hn::LoadU(df, row + i), hn::LoadU(df, out + i)), df, out + i);
        for (; i < hd; ++i) out[i] += p[s] * row[i];
    }
}

float SumF32(const float* HWY_RESTRICT a, int64_t n) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    auto s0 = hn::Zero(df), s1 = hn::Zero(df), s2 = hn::Zero(df), s3 = hn::Zero(df);
    int64_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N) {
        s0 = hn::Add(s0, hn::LoadU(df, a + i));
        s1 = hn::Add(s1, hn::LoadU(df, a + i + N));
        s2 = hn::Add(s2, hn::LoadU(df, a + i + 2 * N));
        s3 = hn::Add(s3, hn::LoadU(df, a + i + 3 * N));
    }
    float total = hn::GetLane(hn::SumOfLanes(df, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
    for (; i < n; ++i) total += a[i];
    return total;
}


}  // namespace HWY_NAMESPACE
}  // namespace plumaris::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plumaris::kernels {

HWY_EXPORT(DotRows);
HWY_EXPORT(SumF32);
HWY_EXPORT(DotRowsQ8);
HWY_EXPORT(AttentionScores);
HWY_EXPORT(WeightedSum);

void dot_rows(const void* w, DType dtype, int64_t cols, int64_t r0, int64_t r1, const float* x, float* y) {
    HWY_DYNAMIC_DISPATCH(DotRows)(w, static_cast<int>(dtype), cols, r0, r1, x, y);
}

void widen_row(const void* w, DType dtype, int64_t cols, int64_t row, float* out) {
    switch (dtype) {
        case DType::F32: {
            std::memcpy(out, static_cast<const float*>(w) + row * cols, static_cast<std::size_t>(cols) * sizeof(float));
            return;
        }
        case DType::F16: return widen_row_as(static_cast<const hwy::float16_t*>(w) + row * cols, cols, out);
        case DType::BF16: return widen_row_as(static_cast<const hwy::bfloat16_t*>(w) + row * cols, cols, out);
        case DType::I8: return;  // q8_0 needs its scales: widen_row_q8
    }
}

void dot_rows_q8(const int8_t* w, const uint16_t* scales, int64_t cols, int64_t r0, int64_t r1, const float* x,
                 float* y) {
    HWY_DYNAMIC_DISPATCH(DotRowsQ8)(w, scales, cols, r0, r1, x, y);
}

void widen_row_q8(const int8_t* w, const uint16_t* scales, int64_t cols, int64_t row, float* out) {
    const int64_t blocks = (cols + kQ8Block - 1) / kQ8Block;
    const int8_t* q = w + row * cols;
    const uint16_t* s = scales + row * blocks;
    for (int64_t i = 0; i < cols; ++i) {
        out[i] = static_cast<float>(q[i]) * widen_scalar(reinterpret_cast<const hwy::float16_t*>(s + i / kQ8Block));
    }
}

float sum(const float* a, int64_t n) { return HWY_DYNAMIC_DISPATCH(SumF32)(a, n); }

void attention_scores(const float* q, const float* k, int64_t T, int64_t hd, int64_t stride, float scale,
                      float* scores) {
    HWY_DYNAMIC_DISPATCH(AttentionScores)(q, k, T, hd, stride, scale, scores);
}

void weighted_sum(const float* p, const float* v, int64_t T, int64_t hd, int64_t stride, float* out) {
    HWY_DYNAMIC_DISPATCH(WeightedSum)(p, v, T, hd, stride, out);
}


const char* target_name() {
    const int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
    return hwy::TargetName(targets & -targets);  // the lowest bit is the best target
}

}  // namespace plumaris::kernels
#endif

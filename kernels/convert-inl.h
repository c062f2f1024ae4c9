// Per-target building blocks shared by the kernels: stored values widened
// to float32 lanes (exactly), float32 rounded to int16 against a largest
// magnitude, and the plain dot product over widened values. Included by each
// kernel file after <hwy/foreach_target.h>, once per target.

// The scalar forms, the same on every target.
#ifndef PLUMARIS_KERNELS_CONVERT_SCALAR_H_
#define PLUMARIS_KERNELS_CONVERT_SCALAR_H_

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <hwy/base.h>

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
    if constexpr (sizeof(T) == 1) {
        return static_cast<float>(*p);
    } else if constexpr (sizeof(T) == 4) {
        return *reinterpret_cast<const float*>(p);
    } else {
        uint16_t bits;
        std::memcpy(&bits, p, sizeof bits);
        return std::is_same_v<T, hwy::bfloat16_t> ? f32_from_bf16_bits(bits) : f32_from_f16_bits(bits);
    }
}

}  // namespace plumaris::kernels
#endif  // PLUMARIS_KERNELS_CONVERT_SCALAR_H_

#if defined(PLUMARIS_KERNELS_CONVERT_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PLUMARIS_KERNELS_CONVERT_INL_H_
#undef PLUMARIS_KERNELS_CONVERT_INL_H_
#else
#define PLUMARIS_KERNELS_CONVERT_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace plumaris::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

// N float32 lanes of weights at p, widened from their stored type.
template <class D, typename T>
HWY_INLINE hn::Vec<D> load_widened(D df, const T* HWY_RESTRICT p) {
    if constexpr (std::is_same_v<T, float>) {
        return hn::LoadU(df, p);
    } else if constexpr (std::is_same_v<T, int8_t>) {
        const hn::Rebind<int32_t, D> di;
        const hn::Rebind<int8_t, D> d8;
        return hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, p)));
    } else {
#if HWY_TARGET == HWY_SCALAR
        // The library's scalar half-to-float widening makes infinities and
        // NaN finite (65536): the exact scalar form instead, one lane.
        return hn::Set(df, widen_scalar(p));
#else
        const hn::Rebind<T, D> dn;
        return hn::PromoteTo(df, hn::LoadU(dn, p));
#endif
    }
}

// a . b over n values, a widened from its stored type: four chains of
// vectors, then the tail one value at a time.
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

// x[0, n) as int16 against its largest magnitude, x ~ out * the returned
// scale (largest / 32767), each value rounded to nearest, ties to even. n a
// multiple of the float lanes.
HWY_INLINE float RoundToInt16(const float* HWY_RESTRICT x, int64_t n, int16_t* HWY_RESTRICT out) {
    const DF df;
    const hn::Rebind<int16_t, DF> d16;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    auto top = hn::Zero(df);
    for (int64_t i = 0; i < n; i += N) top = hn::Max(top, hn::Abs(hn::LoadU(df, x + i)));
    const float largest = hn::GetLane(hn::MaxOfLanes(df, top));
    const auto inverse = hn::Set(df, largest > 0.0f ? 32767.0f / largest : 0.0f);
    for (int64_t i = 0; i < n; i += N) {
        hn::StoreU(hn::DemoteTo(d16, hn::NearestInt(hn::Mul(hn::LoadU(df, x + i), inverse))), d16, out + i);
    }
    return largest / 32767.0f;
}

}  // namespace HWY_NAMESPACE
}  // namespace plumaris::kernels
HWY_AFTER_NAMESPACE();

#endif  // PLUMARIS_KERNELS_CONVERT_INL_H_

/*
 * Compiles each kernel once per enabled Highway target, as foreach_target.h includes the source
 * again under another HWY_NAMESPACE, then exports the versions in tables that the public functions
 * dispatch through. The kernels share no state and work directly on the caller's buffers, with
 * unaligned loads and stores. Each handles whole vectors first and the leftover elements one at a
 * time, so any length works, but the last bits of a float result can depend on the CPU's vector
 * width.
 */
#include "vector_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>

#undef HWY_TARGET_INCLUDE
// Must name this very source as the include path finds it, and be set before foreach_target.h,
// which includes whatever it names.
#define HWY_TARGET_INCLUDE "vector_ops.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

// Functions from here to HWY_AFTER_NAMESPACE are compiled with the current target's instructions
// enabled; a vector helper placed outside would not be.
HWY_BEFORE_NAMESPACE();
namespace plumaris::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

// v = exp(v - max v) / sum, in place.
void Softmax(float* HWY_RESTRICT v, int64_t n) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    float top = -std::numeric_limits<float>::infinity();
    int64_t i = 0;
    // The first load reads N floats, so a shorter input leaves top at minus infinity and goes
    // wholly to the scalar loop.
    if (n >= N) {
        auto m = hn::LoadU(df, v);
        for (i = N; i + N <= n; i += N) m = hn::Max(m, hn::LoadU(df, v + i));
        top = hn::GetLane(hn::MaxOfLanes(df, m));
    }
    for (; i < n; ++i) top = std::max(top, v[i]);
    const auto vtop = hn::Set(df, top);
    auto sum = hn::Zero(df);
    float total = 0.0f;
    for (i = 0; i + N <= n; i += N) {
        // With the maximum subtracted, no finite input's exponent is above 0 and the largest term
        // is 1, so exp cannot overflow. For {1000, 1000} both terms are 1, the total 2 and each
        // result 0.5, where exp(1000) itself would be infinite in float32.
        const auto e = hn::Exp(df, hn::Sub(hn::LoadU(df, v + i), vtop));
        hn::StoreU(e, df, v + i);
        sum = hn::Add(sum, e);
    }
    for (; i < n; ++i) total += v[i] = std::exp(v[i] - top);
    total += hn::GetLane(hn::SumOfLanes(df, sum));
    const auto inverse = hn::Set(df, 1.0f / total);
    for (i = 0; i + N <= n; i += N) hn::StoreU(hn::Mul(hn::LoadU(df, v + i), inverse), df, v + i);
    for (; i < n; ++i) v[i] *= 1.0f / total;
}

// Layer norm with the mean and variance summed in double lanes.
void LayerNorm(const float* HWY_RESTRICT x, int64_t n, const float* HWY_RESTRICT w, const float* HWY_RESTRICT b,
               double eps, float* HWY_RESTRICT out) {
    const hn::ScalableTag<double> dd;
    // Each double vector is filled from a float vector with as many lanes, hence half the width: 4
    // floats for 4 doubles at 256 bits.
    const hn::Rebind<float, decltype(dd)> dh;  // as many floats as doubles
    const int64_t ND = static_cast<int64_t>(hn::Lanes(dd));
    auto s0 = hn::Zero(dd), s1 = hn::Zero(dd);
    int64_t i = 0;
    for (; i + 2 * ND <= n; i += 2 * ND) {
        s0 = hn::Add(s0, hn::PromoteTo(dd, hn::LoadU(dh, x + i)));
        s1 = hn::Add(s1, hn::PromoteTo(dd, hn::LoadU(dh, x + i + ND)));
    }
    double sum = hn::GetLane(hn::SumOfLanes(dd, hn::Add(s0, s1)));
    for (; i < n; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(n);
    const auto vmean = hn::Set(dd, mean);
    // The deviations need the finished mean, so x is read a second time and the two accumulators
    // start again from zero.
    s0 = hn::Zero(dd);
    s1 = hn::Zero(dd);
    for (i = 0; i + 2 * ND <= n; i += 2 * ND) {
        const auto d0 = hn::Sub(hn::PromoteTo(dd, hn::LoadU(dh, x + i)), vmean);
        const auto d1 = hn::Sub(hn::PromoteTo(dd, hn::LoadU(dh, x + i + ND)), vmean);
        s0 = hn::MulAdd(d0, d0, s0);
        s1 = hn::MulAdd(d1, d1, s1);
    }
    double var = hn::GetLane(hn::SumOfLanes(dd, hn::Add(s0, s1)));
    for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    // Divides by n, not n - 1: x = {1, 3} has mean 2 and variance 1, giving about -1 and 1 before
    // w and b. Having eps under the root keeps the factor finite when all values are equal.
    const auto inv = static_cast<float>(1.0 / std::sqrt(var / static_cast<double>(n) + eps));
    const auto m = static_cast<float>(mean);
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const auto vm = hn::Set(df, m), vinv = hn::Set(df, inv);
    for (i = 0; i + N <= n; i += N) {
        const auto normal = hn::Mul(hn::Sub(hn::LoadU(df, x + i), vm), vinv);
        // out is written while x, w and b are still being read, and all are declared restrict, so
        // out must not overlap them.
        hn::StoreU(hn::MulAdd(normal, hn::LoadU(df, w + i), hn::LoadU(df, b + i)), df, out + i);
    }
    for (; i < n; ++i) out[i] = (x[i] - m) * inv * w[i] + b[i];
}

// v = 0.5 v (1 + tanh(sqrt(2 / pi) (v + 0.044715 v^3))), in place.
void GeluTanh(float* HWY_RESTRICT v, int64_t n) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const auto k = hn::Set(df, 0.7978845608028654f), c = hn::Set(df, 0.044715f), half = hn::Set(df, 0.5f);
    const auto one = hn::Set(df, 1.0f);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto x = hn::LoadU(df, v + i);
        // The MulAdd forms (c x)(x x) + x. For x = 1 inner is about 0.8336, its tanh 0.682, and
        // the result 0.841.
        const auto inner = hn::Mul(k, hn::MulAdd(hn::Mul(c, x), hn::Mul(x, x), x));
        hn::StoreU(hn::Mul(hn::Mul(half, x), hn::Add(one, hn::Tanh(df, inner))), df, v + i);
    }
    for (; i < n; ++i) v[i] = 0.5f * v[i] * (1.0f + std::tanh(0.7978845608028654f * (v[i] + 0.044715f * v[i] * v[i] * v[i])));
}

float SumF32(const float* HWY_RESTRICT a, int64_t n) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    // Four independent sums let additions overlap instead of each waiting for the last. With N = 8
    // a turn takes 32 floats: of 70, two turns take 64 and the scalar loop 6.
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

// Adds in 64-bit lanes: on the machines measured, an exclusive or in the
// same loop read slower than the memory gives, understating it.
uint64_t ReadBytes(const uint8_t* HWY_RESTRICT p, int64_t bytes) {
    const hn::ScalableTag<uint64_t> du;
    const int64_t N = static_cast<int64_t>(hn::Lanes(du) * sizeof(uint64_t));  // bytes a vector
    const auto load = [&](int64_t at) { return hn::LoadU(du, reinterpret_cast<const uint64_t*>(p + at)); };
    auto s0 = hn::Zero(du), s1 = hn::Zero(du), s2 = hn::Zero(du), s3 = hn::Zero(du);
    int64_t i = 0;
    for (; i + 4 * N <= bytes; i += 4 * N) {
        s0 = hn::Add(s0, load(i));
        s1 = hn::Add(s1, load(i + N));
        s2 = hn::Add(s2, load(i + 2 * N));
        s3 = hn::Add(s3, load(i + 3 * N));
    }
    const auto all = hn::Add(hn::Add(s0, s1), hn::Add(s2, s3));
    uint64_t folded = 0;
    // The lane sums wrap modulo 2^64 and leftover bytes are folded into the low 8 bits, so the
    // value varies with vector width and cannot serve as a checksum across CPUs. It depends on
    // every load, which keeps a used result's reads from being optimised away.
    for (size_t lane = 0; lane < hn::Lanes(du); ++lane) folded ^= hn::ExtractLane(all, lane);
    for (; i < bytes; ++i) folded ^= p[i];
    return folded;
}

}  // namespace HWY_NAMESPACE
}  // namespace plumaris::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plumaris::kernels {

// Each table needs a kernel of that name in every compiled target, and must precede the dispatch
// that uses it.
HWY_EXPORT(SumF32);
HWY_EXPORT(ReadBytes);
HWY_EXPORT(GeluTanh);
HWY_EXPORT(LayerNorm);
HWY_EXPORT(Softmax);

float sum(const float* a, int64_t n) { return HWY_DYNAMIC_DISPATCH(SumF32)(a, n); }

uint64_t read_bytes(const void* p, int64_t bytes) {
    return HWY_DYNAMIC_DISPATCH(ReadBytes)(static_cast<const uint8_t*>(p), bytes);
}

void gelu_tanh(float* v, int64_t n) { HWY_DYNAMIC_DISPATCH(GeluTanh)(v, n); }

void layer_norm(const float* x, int64_t n, const float* w, const float* b, double eps, float* out) {
    HWY_DYNAMIC_DISPATCH(LayerNorm)(x, n, w, b, eps, out);
}

void softmax(float* v, int64_t n) { HWY_DYNAMIC_DISPATCH(Softmax)(v, n); }

}  // namespace plumaris::kernels
#endif

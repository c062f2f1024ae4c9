#include "decode_kernels.h"

#include "q8_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decode_kernels.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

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
#endif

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
        const hn::Rebind<T, D> dn;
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

// Weights are read once a token and not again until the next: asked for
// with the non-temporal hint, a line comes into the core's first-level
// cache only and, on AMD's cores as their optimization guide has it, does
// not go on to the second level or the last-level cache (which takes what
// the second level lets go). What stays there from token to token is then
// the key/value cache, x and the other small vectors instead of the
// weights' last megabytes. For 16-bit rows, asked for 6 KB ahead (whole
// steps, alternating in one process, 150 rounds each way): bfloat16 0.88
// and 0.89 of the time at 200 tokens, 0.95 and 1.0 at 500; float16 0.98
// and 1.03 at 200, 0.97 and 0.98 at 500; shorter runs 0.86-0.96 in most,
// 1.06-1.08 in two. 10 and 16 KB no better. Float32 rows keep the
// hardware's prefetch alone: the same hint made them 1.09-1.12x slower (10
// KB) and every other line asked for 1.24x; a hinted line is not the
// hardware prefetch's to follow, so every line must be asked for, one
// request per load.
constexpr int64_t k16BitBytesAhead = 6 * 1024;

// DotT for a width of whole groups of four vectors (GPT-2's widths on every
// target): the same sums in the same order, as one loop bumping pointers
// with no tails. Row products over it ran 4-7% faster in float32 than over
// DotT (the step's matrices, alternating in one process, either one first;
// whole steps 4.5-5%; 16-bit 0.4-1.7%). The two loops' instructions differ
// only in the order of the four loads (here in address order) and in their
// addressing; which of these the memory system minds is not known.
//
// With kAhead, the rows are asked for k16BitBytesAhead ahead as they are
// read, with the non-temporal hint (see there).
template <typename T, bool kAhead>
HWY_INLINE float DotWhole(const T* HWY_RESTRICT a, const float* HWY_RESTRICT b, int64_t n) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const int64_t step_bytes = 4 * N * static_cast<int64_t>(sizeof(T));
    auto s0 = hn::Zero(df), s1 = hn::Zero(df), s2 = hn::Zero(df), s3 = hn::Zero(df);
    for (const T* const end = a + n; a < end; a += 4 * N, b += 4 * N) {
        if constexpr (kAhead) {
            const char* ahead = reinterpret_cast<const char*>(a) + k16BitBytesAhead;
            for (int64_t line = 0; line < step_bytes; line += 64) __builtin_prefetch(ahead + line, 0, 0);
        }
        s0 = hn::MulAdd(load_widened(df, a), hn::LoadU(df, b), s0);
        s1 = hn::MulAdd(load_widened(df, a + N), hn::LoadU(df, b + N), s1);
        s2 = hn::MulAdd(load_widened(df, a + 2 * N), hn::LoadU(df, b + 2 * N), s2);
        s3 = hn::MulAdd(load_widened(df, a + 3 * N), hn::LoadU(df, b + 3 * N), s3);
    }
    return hn::GetLane(hn::SumOfLanes(df, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
}

template <typename T>
void DotRowsT(const T* w, int64_t cols, int64_t r0, int64_t r1, const float* x, float* y) {
    constexpr bool kAhead = !std::is_same_v<T, float>;
    if (cols % (4 * static_cast<int64_t>(hn::Lanes(DF()))) == 0) {
        for (int64_t r = r0; r < r1; ++r) y[r] = DotWhole<T, kAhead>(w + r * cols, x, cols);
    } else {
        for (int64_t r = r0; r < r1; ++r) y[r] = DotT(w + r * cols, x, cols);
    }
}

// Rows [r0, r1) widened to float32 into out, one after the other.
template <typename T>
void WidenRowsT(const T* HWY_RESTRICT w, int64_t cols, int64_t r0, int64_t r1, float* HWY_RESTRICT out) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    for (int64_t r = r0; r < r1; ++r) {
        const T* row = w + r * cols;
        float* o = out + (r - r0) * cols;
        int64_t i = 0;
        for (; i + N <= cols; i += N) hn::StoreU(load_widened(df, row + i), df, o + i);
        for (; i < cols; ++i) o[i] = widen_scalar(row + i);
    }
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

// q8_0 rows against x held as int16 per block: x_b ~ xs[b] * xq_b with
// xs[b] = max |x_b| / 32767. Per block the int8 x int16 products add up
// exactly in int32 (pairwise multiply-add), then one conversion and one
// multiply by the weight's scale times xs[b]. Widening every int8 to float
// instead took several instructions per weight and kept the kernel well
// below the memory's speed.
void QuantizeBlocks(const float* HWY_RESTRICT x, int64_t blocks, int16_t* HWY_RESTRICT xq, float* HWY_RESTRICT xs) {
    for (int64_t b = 0; b < blocks; ++b) xs[b] = RoundToInt16(x + b * kQ8Block, kQ8Block, xq + b * kQ8Block);
}

// sum_b c[b] * (w_b . xq_b) over the whole blocks of one row, its blocks
// `stride` bytes apart, c[b] the block's weight scale times x's. Each block
// is one widening load, one pairwise multiply-add and one conversion, then
// a multiply-add by c[b] into one of four chains (the scale broadcast
// straight from memory). With a loop per block and the two scales
// multiplied in it, the kernel took 24 GB/s of q8_0 a core on rows in
// cache, less than one core reads from memory; this form takes 39.
HWY_INLINE float DotQ8Row(const int8_t* HWY_RESTRICT w, int64_t stride, const float* HWY_RESTRICT c, int64_t blocks,
                          const int16_t* HWY_RESTRICT xq) {
    const hn::ScalableTag<int16_t> d16;
    const hn::RepartitionToWide<decltype(d16)> d32;
    const hn::Rebind<int8_t, decltype(d16)> d8;
    const hn::Rebind<float, decltype(d32)> df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d16));
    // One block's int8 x int16 products, exactly, in int32 lanes.
    const auto block = [&](int64_t b) {
        const int8_t* wb = w + b * stride;
        const int16_t* xb = xq + b * kQ8Block;
        auto unused = hn::Zero(d32);
        auto sum = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LoadU(d8, wb)), hn::LoadU(d16, xb),
                                                 hn::Zero(d32), unused);
        for (int64_t i = N; i < kQ8Block; i += N) {
            sum = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LoadU(d8, wb + i)), hn::LoadU(d16, xb + i),
                                                sum, unused);
        }
        return hn::ConvertTo(df, sum);
    };
    auto t0 = hn::Zero(df), t1 = hn::Zero(df), t2 = hn::Zero(df), t3 = hn::Zero(df);
    int64_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
        t0 = hn::MulAdd(block(b), hn::Set(df, c[b]), t0);
        t1 = hn::MulAdd(block(b + 1), hn::Set(df, c[b + 1]), t1);
        t2 = hn::MulAdd(block(b + 2), hn::Set(df, c[b + 2]), t2);
        t3 = hn::MulAdd(block(b + 3), hn::Set(df, c[b + 3]), t3);
    }
    for (; b < blocks; ++b) t0 = hn::MulAdd(block(b), hn::Set(df, c[b]), t0);
    return hn::GetLane(hn::SumOfLanes(df, hn::Add(hn::Add(t0, t1), hn::Add(t2, t3))));
}

// A group's four rows at once against the same x: each vector of x is
// loaded once for the four, and the four sums are reduced together at the
// end. The group's blocks lie side by side (q8_layout.h), one stream of
// 128 bytes a block; the hardware's prefetch alone keeps it fed worse than
// asking for the bytes 6 KB ahead as these are read: two groups of
// GPT-2's rows of 768 (the step's products without it took 1.07-1.16x the
// time of four separate rows with their prefetch, with it 0.83-0.91x; one
// group ahead about the same, three or four groups slower, groups of eight
// rows no faster). Counted in groups, the MLP's rows of 3072 had theirs
// 24 KB ahead, and that product took 1.25x the time of the one before it
// on as many bytes, against 1.10x at 6 KB (whole q8_0 steps 0.955-0.98 of
// the time in four runs of five, 1.03 in one; 3, 4 or 8 KB: 0.975-1.06).
// Rows in cache: 44 -> 60 GB/s of q8_0 a core, against one row at a time.
// Asked for with the non-temporal hint (see k16BitBytesAhead): whole steps
// 0.97-0.98 of the time in short runs, 0.98-0.995 at 200 tokens and
// 0.98 at 500 over 150 rounds each way; 4 or 10 KB ahead no better.
constexpr int64_t kQ8BytesAhead = 6 * 1024;

HWY_INLINE void DotQ8Group(const int8_t* HWY_RESTRICT w, int64_t cols, int64_t blocks, const float* HWY_RESTRICT c,
                           const int16_t* HWY_RESTRICT xq, float* HWY_RESTRICT out) {
    const hn::ScalableTag<int16_t> d16;
    const hn::RepartitionToWide<decltype(d16)> d32;
    const hn::Rebind<int8_t, decltype(d16)> d8;
    const hn::Rebind<float, decltype(d32)> df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d16));
    constexpr int64_t kGroupBlock = q8_layout::kGroupRows * kQ8Block;  // bytes of one block of the four rows
    const int8_t* ahead = w + kQ8BytesAhead;
    auto t0 = hn::Zero(df), t1 = hn::Zero(df), t2 = hn::Zero(df), t3 = hn::Zero(df);
    for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t line = 0; line < kGroupBlock; line += 64) __builtin_prefetch(ahead + b * kGroupBlock + line, 0, 0);
        const int8_t* wb = w + b * kGroupBlock;
        const int16_t* xb = xq + b * kQ8Block;
        // (a second sum each, as the operation may use one on some targets)
        auto p0 = hn::Zero(d32), p1 = p0, p2 = p0, p3 = p0, q0 = p0, q1 = p0, q2 = p0, q3 = p0;
        for (int64_t i = 0; i < kQ8Block; i += N) {
            const auto xv = hn::LoadU(d16, xb + i);
            const auto row = [&](int64_t k) { return hn::PromoteTo(d16, hn::LoadU(d8, wb + k * kQ8Block + i)); };
            p0 = hn::ReorderWidenMulAccumulate(d32, row(0), xv, p0, q0);
            p1 = hn::ReorderWidenMulAccumulate(d32, row(1), xv, p1, q1);
            p2 = hn::ReorderWidenMulAccumulate(d32, row(2), xv, p2, q2);
            p3 = hn::ReorderWidenMulAccumulate(d32, row(3), xv, p3, q3);
        }
        const float* cb = c + b * q8_layout::kGroupRows;
        t0 = hn::MulAdd(hn::ConvertTo(df, hn::Add(p0, q0)), hn::Set(df, cb[0]), t0);
        t1 = hn::MulAdd(hn::ConvertTo(df, hn::Add(p1, q1)), hn::Set(df, cb[1]), t1);
        t2 = hn::MulAdd(hn::ConvertTo(df, hn::Add(p2, q2)), hn::Set(df, cb[2]), t2);
        t3 = hn::MulAdd(hn::ConvertTo(df, hn::Add(p3, q3)), hn::Set(df, cb[3]), t3);
    }
    out[0] = hn::GetLane(hn::SumOfLanes(df, t0));
    out[1] = hn::GetLane(hn::SumOfLanes(df, t1));
    out[2] = hn::GetLane(hn::SumOfLanes(df, t2));
    out[3] = hn::GetLane(hn::SumOfLanes(df, t3));
}

// c[j] = the float16 scale s[j] times x's scale xs[j], for j in [0, n).
HWY_INLINE void CombineScales(const hwy::float16_t* HWY_RESTRICT s, const float* HWY_RESTRICT xs, int64_t n,
                              float* HWY_RESTRICT c) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    int64_t j = 0;
    for (; j + N <= n; j += N) hn::StoreU(hn::Mul(load_widened(df, s + j), hn::LoadU(df, xs + j)), df, c + j);
    for (; j < n; ++j) c[j] = widen_scalar(s + j) * xs[j];
}

// The scales are a second, thin stream beside the weights' that the
// hardware's prefetch leaves to stall the step (a sixth of the kernel's
// samples sat on their loads); asking for a group's scales eight groups
// before it made whole q8_0 steps 0.6-3.7% faster.
constexpr int64_t kQ8ScaleGroupsAhead = 8;

// Rows [r0, r1) of a q8_0 matrix in groups of four (q8_layout.h): whole
// groups inside the range through DotQ8Group, the rest (a range cut inside
// a group, a last group of fewer rows, rows with a partial last block) one
// row at a time. xs4 is x's block scales each repeated four times, in the
// order of a group's scales.
void DotRowsQ8(const int8_t* w, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
               const float* x, const int16_t* xq, const float* xs, const float* xs4, float* y) {
    constexpr int64_t kGroup = q8_layout::kGroupRows;
    const int64_t blocks = (cols + kQ8Block - 1) / kQ8Block;
    const int64_t full = cols / kQ8Block;  // a last partial block is summed in float
    const auto* half_scales = reinterpret_cast<const hwy::float16_t*>(scales);
    thread_local std::vector<float> combined;
    combined.resize(static_cast<std::size_t>(kGroup * blocks));
    float* c = combined.data();
    for (int64_t r = r0; r < r1;) {
        if (full == blocks && r % kGroup == 0 && r + kGroup <= r1) {
            // The group's scales are made ready just before its rows: made
            // ready for many rows at a time, they held up the weights' reads
            // (and the prefetch ahead of them) while they were made.
            const char* later = reinterpret_cast<const char*>(half_scales + (r + kQ8ScaleGroupsAhead * kGroup) * blocks);
            for (int64_t line = 0; line < kGroup * blocks * 2; line += 64) __builtin_prefetch(later + line);
            CombineScales(half_scales + r * blocks, xs4, kGroup * blocks, c);
            DotQ8Group(w + r * cols, cols, blocks, c, xq, y + r);
            r += kGroup;
            continue;
        }
        // The row's blocks, and its scales, lie a group's width apart.
        const int64_t group_rows = q8_layout::rows_in_group(rows, r);
        const hwy::float16_t* s = half_scales + q8_layout::offset(rows, blocks, 1, r, 0);  // block b's at s[b * group_rows]
        for (int64_t b = 0; b < full; ++b) c[b] = widen_scalar(s + b * group_rows) * xs[b];
        float sum = DotQ8Row(w + q8_layout::offset(rows, cols, kQ8Block, r, 0), group_rows * kQ8Block, c, full, xq);
        if (full < blocks) {
            const int8_t* tail = w + q8_layout::offset(rows, cols, kQ8Block, r, full * kQ8Block);
            float part = 0.0f;
            for (int64_t i = full * kQ8Block; i < cols; ++i) part += static_cast<float>(tail[i - full * kQ8Block]) * x[i];
            sum += part * widen_scalar(s + full * group_rows);
        }
        y[r] = sum;
        ++r;
    }
}

void DotRows(const void* w, int dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
             const float* x, const int16_t* xq, const float* xs, const float* xs4, float* y) {
    switch (static_cast<DType>(dtype)) {
        case DType::F32: return DotRowsT(static_cast<const float*>(w), cols, r0, r1, x, y);
        case DType::F16: return DotRowsT(static_cast<const hwy::float16_t*>(w), cols, r0, r1, x, y);
        case DType::BF16: return DotRowsT(static_cast<const hwy::bfloat16_t*>(w), cols, r0, r1, x, y);
        case DType::I8: return DotRowsQ8(static_cast<const int8_t*>(w), scales, rows, cols, r0, r1, x, xq, xs, xs4, y);
    }
}

void WidenRowsQ8(const int8_t* HWY_RESTRICT w, const uint16_t* HWY_RESTRICT scales, int64_t rows, int64_t cols,
                 int64_t r0, int64_t r1, float* HWY_RESTRICT out) {
    const DF df;
    const hn::Rebind<int32_t, DF> di;
    const hn::Rebind<int8_t, DF> d8;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const int64_t blocks = (cols + kQ8Block - 1) / kQ8Block;
    const auto* s = reinterpret_cast<const hwy::float16_t*>(scales);
    for (int64_t r = r0; r < r1; ++r) {
        float* o = out + (r - r0) * cols;
        for (int64_t b = 0; b < blocks; ++b) {
            const float scale = widen_scalar(s + q8_layout::offset(rows, blocks, 1, r, b));
            const int8_t* block = w + q8_layout::offset(rows, cols, kQ8Block, r, b * kQ8Block);
            const int64_t length = std::min(kQ8Block, cols - b * kQ8Block);
            float* to = o + b * kQ8Block;
            const auto vs = hn::Set(df, scale);
            int64_t i = 0;
            for (; i + N <= length; i += N) {
                hn::StoreU(hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, block + i))), vs), df, to + i);
            }
            for (; i < length; ++i) to[i] = static_cast<float>(block[i]) * scale;
        }
    }
}

void WidenRows(const void* w, int dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
               float* out) {
    switch (static_cast<DType>(dtype)) {
        case DType::F32:
            std::memcpy(out, static_cast<const float*>(w) + r0 * cols,
                        static_cast<std::size_t>((r1 - r0) * cols) * sizeof(float));
            return;
        case DType::F16: return WidenRowsT(static_cast<const hwy::float16_t*>(w), cols, r0, r1, out);
        case DType::BF16: return WidenRowsT(static_cast<const hwy::bfloat16_t*>(w), cols, r0, r1, out);
        case DType::I8: return WidenRowsQ8(static_cast<const int8_t*>(w), scales, rows, cols, r0, r1, out);
    }
}

// The attention reads each head's cached keys and then its values as short
// runs (a head's rows at 200 positions are 50 KB), which the hardware's
// prefetch barely gets going on: asking for the rows this far ahead made
// the attention at 500 tokens 10-15% faster (4, 8, 32, 64 rows: less).
constexpr int64_t kCacheRowsAhead = 16;

// Asks for every line of one cached int8 row of hd values, its scale
// included (its rows do not start on lines, so a line may hold no row's
// start).
HWY_INLINE void AskForInt8Row(const int8_t* row, int64_t hd) {
    const int64_t bytes = cached_row_elements(DType::I8, hd) + 63;
    for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
}

// Asks for the lines of a head's rows (`rows` of `row_bytes`, one after the
// other) kCacheRowsAhead rows ahead of where they are read, each line
// once: a loop per row over its lines, as first written, took a third of
// the scores' time on rows in cache.
class RowsAhead {
public:
    RowsAhead(const void* first, int64_t row_bytes, int64_t rows)
        : ahead_(kCacheRowsAhead * row_bytes),
          next_(static_cast<const char*>(first) + ahead_),
          end_(static_cast<const char*>(first) + rows * row_bytes) {}
    // Every line up to `ahead_` bytes past p.
    HWY_INLINE void ask(const void* p) {
        const char* until = std::min(static_cast<const char*>(p) + ahead_, end_);
        for (; next_ < until; next_ += 64) __builtin_prefetch(next_);
    }

private:
    int64_t ahead_;
    const char* next_;
    const char* end_;
};

// What a cached row's values are multiplied by: an int8 row's own scale,
// stored after its values; 1 for the float types.
template <typename T>
HWY_INLINE float RowScale(const T* row, int64_t hd) {
    if constexpr (std::is_same_v<T, int8_t>) {
        float scale;
        std::memcpy(&scale, row + cached_row_elements(DType::I8, hd) - 4, sizeof scale);
        return scale;
    } else {
        return 1.0f;
    }
}

// The sums of the lanes of a0..a3 into out[0..4). On targets of whole
// 128-bit blocks the four vectors are folded into one, each block holding
// its part of the four sums, and the blocks added: a quarter of the
// shuffles of four reductions one after the other.
#if !HWY_HAVE_SCALABLE && HWY_TARGET != HWY_SCALAR
template <class D>
HWY_INLINE hn::Vec<hn::Full128<float>> AddBlocks(D d, hn::Vec<D> v) {
    if constexpr (hn::MaxLanes(d) <= 4) {
        return v;
    } else {
        const hn::Half<D> dh;
        return AddBlocks(dh, hn::Add(hn::LowerHalf(dh, v), hn::UpperHalf(dh, v)));
    }
}
#endif

HWY_INLINE void SumsOfLanes4(DF df, hn::Vec<DF> a0, hn::Vec<DF> a1, hn::Vec<DF> a2, hn::Vec<DF> a3,
                             float* HWY_RESTRICT out) {
#if HWY_HAVE_SCALABLE || HWY_TARGET == HWY_SCALAR
    out[0] = hn::GetLane(hn::SumOfLanes(df, a0));
    out[1] = hn::GetLane(hn::SumOfLanes(df, a1));
    out[2] = hn::GetLane(hn::SumOfLanes(df, a2));
    out[3] = hn::GetLane(hn::SumOfLanes(df, a3));
#else
    const hn::Repartition<uint64_t, DF> d64;
    // per block [a0 0+2, a1 0+2, a0 1+3, a1 1+3], and a2, a3 alike
    const auto b01 = hn::Add(hn::InterleaveLower(df, a0, a1), hn::InterleaveUpper(df, a0, a1));
    const auto b23 = hn::Add(hn::InterleaveLower(df, a2, a3), hn::InterleaveUpper(df, a2, a3));
    // per block [a0, a1, a2, a3]
    const auto c = hn::Add(hn::BitCast(df, hn::InterleaveLower(d64, hn::BitCast(d64, b01), hn::BitCast(d64, b23))),
                           hn::BitCast(df, hn::InterleaveUpper(d64, hn::BitCast(d64, b01), hn::BitCast(d64, b23))));
    const hn::Full128<float> d4;
    hn::StoreU(AddBlocks(df, c), d4, out);
#endif
}

// (q . k_s) * scale for four keys, k + j * stride, into out[j]: each key's
// products in one chain of vectors, the four chains reduced together
// (SumsOfLanes4). One key at a time, with its own reduction, a harness on
// two heads' rows in cache took 5.1 ns a key of float16 and 5.6 of int8 at
// 500 positions, 3.4 and 3.1 this way (float32 within the machine's noise).
// Asking for the rows' lines (RowsAhead) costs even in cache: 0.76-0.87 of
// the time without there, against 10-15% faster from memory.
template <typename T>
HWY_INLINE void Scores4(const float* HWY_RESTRICT q, const T* HWY_RESTRICT k, int64_t hd, int64_t stride, float scale,
                        float* HWY_RESTRICT out) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    auto a0 = hn::Zero(df), a1 = hn::Zero(df), a2 = hn::Zero(df), a3 = hn::Zero(df);
    int64_t i = 0;
    for (; i + N <= hd; i += N) {
        const auto qv = hn::LoadU(df, q + i);
        a0 = hn::MulAdd(load_widened(df, k + i), qv, a0);
        a1 = hn::MulAdd(load_widened(df, k + stride + i), qv, a1);
        a2 = hn::MulAdd(load_widened(df, k + 2 * stride + i), qv, a2);
        a3 = hn::MulAdd(load_widened(df, k + 3 * stride + i), qv, a3);
    }
    HWY_ALIGN float sums[4];
    SumsOfLanes4(df, a0, a1, a2, a3, sums);
    for (int64_t j = 0; j < 4; ++j) {
        const T* row = k + j * stride;
        for (int64_t t = i; t < hd; ++t) sums[j] += widen_scalar(row + t) * q[t];
        out[j] = sums[j] * RowScale(row, hd) * scale;
    }
}

// A head's query as int16 against its largest magnitude (RoundToInt16),
// for the scores over int8 keys.
struct Query16 {
    static constexpr int64_t kMax = 256;  // longer heads keep the float path
    HWY_ALIGN int16_t values[kMax];
    float scale = 0.0f;
};

// Scores4 for int8 keys against the query in int16: each key's products
// add up exactly in int32 (pairwise multiply-add), then the sum is
// multiplied by the row's scale, the query's and `scale`. Widening every
// int8 to float instead took two conversions a vector: a harness over two
// heads' rows took 4.8-5.0 ns a key at 250 positions that way against
// 2.6-2.9 this way (rows in the core's caches or the last-level one), 3.2
// against 1.8 at 450; whole q8_0 steps 0.96-0.97 of the time at 450-480
// positions and 0.98-0.99 at 150-250 (one process, alternating). The
// query's rounding (half a 32767th of its largest value at most) moved
// perplexity by -0.0005% to -0.011% on the quantized demo models and a
// GPT-2-small-sized one; the keys' own int8 rounding is 250 times coarser.
// hd a multiple of the int16 lanes.
HWY_INLINE void Scores4Int8(const Query16& q, const int8_t* HWY_RESTRICT k, int64_t hd, int64_t stride, float scale,
                            float* HWY_RESTRICT out) {
    const hn::ScalableTag<int16_t> d16;
    const hn::RepartitionToWide<decltype(d16)> d32;
    const hn::Rebind<int8_t, decltype(d16)> d8;
    const hn::Rebind<float, decltype(d32)> df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d16));
    auto a0 = hn::Zero(d32), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (int64_t i = 0; i < hd; i += N) {
        const auto qv = hn::Load(d16, q.values + i);
        a0 = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LoadU(d8, k + i)), qv, a0, b0);
        a1 = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LoadU(d8, k + stride + i)), qv, a1, b1);
        a2 = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LoadU(d8, k + 2 * stride + i)), qv, a2, b2);
        a3 = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LoadU(d8, k + 3 * stride + i)), qv, a3, b3);
    }
    HWY_ALIGN float sums[4];
    SumsOfLanes4(df, hn::ConvertTo(df, hn::Add(a0, b0)), hn::ConvertTo(df, hn::Add(a1, b1)),
                 hn::ConvertTo(df, hn::Add(a2, b2)), hn::ConvertTo(df, hn::Add(a3, b3)), sums);
    for (int64_t j = 0; j < 4; ++j) out[j] = sums[j] * RowScale(k + j * stride, hd) * q.scale * scale;
}

// scores[s] = (q . k_s) * scale for the T keys at k + s * stride, four at
// a time (Scores4, or Scores4Int8 for int8 keys when the head's size is a
// multiple of the int16 lanes), the last few alone in float; with kPair, a
// second head's alike: its query at q + hd, its keys at k + head_stride,
// its scores at scores + count. One core reads two runs side by side
// faster than one after the other (a harness over a float16 cache in
// memory: 25% less time a layer at 200 positions, 20% at 500; three heads
// at a time no better than two). Each head's sums are the same either way.
template <typename T, bool kPair>
void AttentionScoresT(const float* HWY_RESTRICT q, const T* HWY_RESTRICT k, int64_t count, int64_t hd, int64_t stride,
                      int64_t head_stride, float scale, float* HWY_RESTRICT scores) {
    constexpr bool kInt8 = std::is_same_v<T, int8_t>;
    const T* k2 = k + head_stride;
    const int64_t row_bytes = stride * static_cast<int64_t>(sizeof(T));
    RowsAhead ahead(k, row_bytes, count), ahead2(k2, row_bytes, count);
    const bool integer =
        kInt8 && hd % static_cast<int64_t>(hn::Lanes(hn::ScalableTag<int16_t>())) == 0 && hd <= Query16::kMax;
    Query16 q16, q16b;
    if (integer) {
        q16.scale = RoundToInt16(q, hd, q16.values);
        if constexpr (kPair) q16b.scale = RoundToInt16(q + hd, hd, q16b.values);
    }
    int64_t s = 0;
    for (; s + 4 <= count; s += 4) {
        ahead.ask(k + (s + 4) * stride);
        if constexpr (kPair) ahead2.ask(k2 + (s + 4) * stride);
        if constexpr (kInt8) {
            if (integer) {
                Scores4Int8(q16, k + s * stride, hd, stride, scale, scores + s);
                if constexpr (kPair) Scores4Int8(q16b, k2 + s * stride, hd, stride, scale, scores + count + s);
                continue;
            }
        }
        Scores4(q, k + s * stride, hd, stride, scale, scores + s);
        if constexpr (kPair) Scores4(q + hd, k2 + s * stride, hd, stride, scale, scores + count + s);
    }
    for (; s < count; ++s) {
        const T* row = k + s * stride;
        scores[s] = DotT(row, q, hd) * RowScale(row, hd) * scale;
        if constexpr (kPair) {
            const T* row2 = k2 + s * stride;
            scores[count + s] = DotT(row2, q + hd, hd) * RowScale(row2, hd) * scale;
        }
    }
}

// o0..o3 += ps * the four vectors of values at row.
template <typename T>
HWY_INLINE void AddRow(DF df, hn::Vec<DF> ps, const T* HWY_RESTRICT row, hn::Vec<DF>& o0, hn::Vec<DF>& o1,
                       hn::Vec<DF>& o2, hn::Vec<DF>& o3) {
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    o0 = hn::MulAdd(ps, load_widened(df, row), o0);
    o1 = hn::MulAdd(ps, load_widened(df, row + N), o1);
    o2 = hn::MulAdd(ps, load_widened(df, row + 2 * N), o2);
    o3 = hn::MulAdd(ps, load_widened(df, row + 3 * N), o3);
}

HWY_INLINE void Store4(DF df, hn::Vec<DF> o0, hn::Vec<DF> o1, hn::Vec<DF> o2, hn::Vec<DF> o3, float* HWY_RESTRICT out) {
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    hn::StoreU(o0, df, out);
    hn::StoreU(o1, df, out + N);
    hn::StoreU(o2, df, out + 2 * N);
    hn::StoreU(o3, df, out + 3 * N);
}

// out = sum_s p[s] * v_s for the T values at v + s * stride, four vectors
// of out at a time held in registers over every s; with kPair, a second
// head's alike: its weights at p + count, its values at v + head_stride,
// its output at out + hd (see AttentionScoresT).
template <typename T, bool kPair>
void WeightedSumT(const float* HWY_RESTRICT p, const T* HWY_RESTRICT v, int64_t count, int64_t hd, int64_t stride,
                  int64_t head_stride, float* HWY_RESTRICT out) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    constexpr int64_t kLine = 64 / static_cast<int64_t>(sizeof(T));  // values a cache line
    const float* p2 = p + count;
    const T* v2 = v + head_stride;
    float* out2 = out + hd;
    int64_t i = 0;
    for (; i + 4 * N <= hd; i += 4 * N) {
        auto o0 = hn::Zero(df), o1 = hn::Zero(df), o2 = hn::Zero(df), o3 = hn::Zero(df);
        auto u0 = hn::Zero(df), u1 = hn::Zero(df), u2 = hn::Zero(df), u3 = hn::Zero(df);
        for (int64_t s = 0; s < count; ++s) {
            if (s + kCacheRowsAhead < count) {  // every line of this part of the row
                const int64_t ahead = (s + kCacheRowsAhead) * stride;
                if constexpr (std::is_same_v<T, int8_t>) {  // the whole row, its scale too
                    if (i == 0) {
                        AskForInt8Row(v + ahead, hd);
                        if constexpr (kPair) AskForInt8Row(v2 + ahead, hd);
                    }
                } else {
                    for (int64_t b = 0; b < 4 * N; b += kLine) {
                        __builtin_prefetch(v + ahead + i + b);
                        if constexpr (kPair) __builtin_prefetch(v2 + ahead + i + b);
                    }
                }
            }
            AddRow(df, hn::Set(df, p[s] * RowScale(v + s * stride, hd)), v + s * stride + i, o0, o1, o2, o3);
            if constexpr (kPair) {
                AddRow(df, hn::Set(df, p2[s] * RowScale(v2 + s * stride, hd)), v2 + s * stride + i, u0, u1, u2, u3);
            }
        }
        Store4(df, o0, o1, o2, o3, out + i);
        if constexpr (kPair) Store4(df, u0, u1, u2, u3, out2 + i);
    }
    for (; i < hd; ++i) {
        float sum = 0.0f, sum2 = 0.0f;
        for (int64_t s = 0; s < count; ++s) {
            sum += p[s] * RowScale(v + s * stride, hd) * widen_scalar(v + s * stride + i);
            if constexpr (kPair) sum2 += p2[s] * RowScale(v2 + s * stride, hd) * widen_scalar(v2 + s * stride + i);
        }
        out[i] = sum;
        if constexpr (kPair) out2[i] = sum2;
    }
}

// Heads in pairs, a last odd one alone.
template <typename T>
void AttentionScoresHeads(const float* q, const T* k, int64_t count, int64_t hd, int64_t stride, int64_t heads,
                          int64_t head_stride, float scale, float* scores) {
    int64_t j = 0;
    for (; j + 2 <= heads; j += 2) {
        AttentionScoresT<T, true>(q + j * hd, k + j * head_stride, count, hd, stride, head_stride, scale, scores + j * count);
    }
    if (j < heads) {
        AttentionScoresT<T, false>(q + j * hd, k + j * head_stride, count, hd, stride, head_stride, scale, scores + j * count);
    }
}

template <typename T>
void WeightedSumHeads(const float* p, const T* v, int64_t count, int64_t hd, int64_t stride, int64_t heads,
                      int64_t head_stride, float* out) {
    int64_t j = 0;
    for (; j + 2 <= heads; j += 2) {
        WeightedSumT<T, true>(p + j * count, v + j * head_stride, count, hd, stride, head_stride, out + j * hd);
    }
    if (j < heads) WeightedSumT<T, false>(p + j * count, v + j * head_stride, count, hd, stride, head_stride, out + j * hd);
}

void AttentionScores(const float* q, const void* k, int type, int64_t count, int64_t hd, int64_t stride, int64_t heads,
                     int64_t head_stride, float scale, float* scores) {
    if (static_cast<DType>(type) == DType::I8) {
        AttentionScoresHeads(q, static_cast<const int8_t*>(k), count, hd, stride, heads, head_stride, scale, scores);
    } else {
        AttentionScoresHeads(q, static_cast<const float*>(k), count, hd, stride, heads, head_stride, scale, scores);
    }
}

void WeightedSum(const float* p, const void* v, int type, int64_t count, int64_t hd, int64_t stride, int64_t heads,
                 int64_t head_stride, float* out) {
    if (static_cast<DType>(type) == DType::I8) {
        WeightedSumHeads(p, static_cast<const int8_t*>(v), count, hd, stride, heads, head_stride, out);
    } else {
        WeightedSumHeads(p, static_cast<const float*>(v), count, hd, stride, heads, head_stride, out);
    }
}

// One row of n values as int8 against its largest magnitude, padded to
// whole four bytes, then its float32 scale (cached_row_elements).
void StoreInt8Row(const float* HWY_RESTRICT x, int64_t n, int8_t* HWY_RESTRICT out) {
    const DF df;
    const hn::Rebind<int8_t, DF> d8;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    auto top = hn::Zero(df);
    int64_t i = 0;
    for (; i + N <= n; i += N) top = hn::Max(top, hn::Abs(hn::LoadU(df, x + i)));
    float largest = hn::GetLane(hn::MaxOfLanes(df, top));
    for (; i < n; ++i) largest = std::max(largest, std::fabs(x[i]));
    const float scale = largest / 127.0f;
    const int64_t padded = cached_row_elements(DType::I8, n) - 4;
    std::memset(out, 0, static_cast<std::size_t>(padded));
    if (largest > 0.0f) {
        const auto vs = hn::Set(df, scale);
        for (i = 0; i + N <= n; i += N) {
            hn::StoreU(hn::DemoteTo(d8, hn::NearestInt(hn::Div(hn::LoadU(df, x + i), vs))), d8, out + i);
        }
        for (; i < n; ++i) out[i] = static_cast<int8_t>(std::nearbyint(x[i] / scale));
    }
    std::memcpy(out + padded, &scale, sizeof scale);
}

// v = exp(v - max v) / sum, in place.
void Softmax(float* HWY_RESTRICT v, int64_t n) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    float top = -std::numeric_limits<float>::infinity();
    int64_t i = 0;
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

// Layer norm with the sums in double lanes, as the scalar form it replaced
// (0.2 ms of a token, 25 of them at GPT-2-small size).
void LayerNorm(const float* HWY_RESTRICT x, int64_t n, const float* HWY_RESTRICT w, const float* HWY_RESTRICT b,
               double eps, float* HWY_RESTRICT out) {
    const hn::ScalableTag<double> dd;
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
    const auto inv = static_cast<float>(1.0 / std::sqrt(var / static_cast<double>(n) + eps));
    const auto m = static_cast<float>(mean);
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const auto vm = hn::Set(df, m), vinv = hn::Set(df, inv);
    for (i = 0; i + N <= n; i += N) {
        const auto normal = hn::Mul(hn::Sub(hn::LoadU(df, x + i), vm), vinv);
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
        const auto inner = hn::Mul(k, hn::MulAdd(hn::Mul(c, x), hn::Mul(x, x), x));
        hn::StoreU(hn::Mul(hn::Mul(half, x), hn::Add(one, hn::Tanh(df, inner))), df, v + i);
    }
    for (; i < n; ++i) v[i] = 0.5f * v[i] * (1.0f + std::tanh(0.7978845608028654f * (v[i] + 0.044715f * v[i] * v[i] * v[i])));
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

// Adds in 64-bit lanes rather than an exclusive or: on this machine the
// same loop with an exclusive or read 5-15% slower than with adds or with
// the float sum the bench reads the machine with (alternating in one
// process), so it understated what the memory gives the step's reads.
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
    for (size_t lane = 0; lane < hn::Lanes(du); ++lane) folded ^= hn::ExtractLane(all, lane);
    for (; i < bytes; ++i) folded ^= p[i];
    return folded;
}

}  // namespace HWY_NAMESPACE
}  // namespace plumaris::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plumaris::kernels {

HWY_EXPORT(DotRows);
HWY_EXPORT(QuantizeBlocks);
HWY_EXPORT(WidenRows);
HWY_EXPORT(SumF32);
HWY_EXPORT(ReadBytes);
HWY_EXPORT(AttentionScores);
HWY_EXPORT(WeightedSum);
HWY_EXPORT(StoreInt8Row);
HWY_EXPORT(GeluTanh);
HWY_EXPORT(LayerNorm);
HWY_EXPORT(Softmax);

void quantize_input(const float* x, int64_t cols, Q8Input& out) {
    const int64_t full = cols / kQ8Block;
    out.values.resize(static_cast<std::size_t>(full * kQ8Block));
    out.scales.resize(static_cast<std::size_t>(full));
    HWY_DYNAMIC_DISPATCH(QuantizeBlocks)(x, full, out.values.data(), out.scales.data());
    out.group_scales.resize(static_cast<std::size_t>(full * q8_layout::kGroupRows));
    for (int64_t b = 0; b < full; ++b) {
        for (int64_t k = 0; k < q8_layout::kGroupRows; ++k) out.group_scales[b * q8_layout::kGroupRows + k] = out.scales[b];
    }
}

void dot_rows(const void* w, DType dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
              const float* x, float* y, const Q8Input* q8x) {
    if (dtype == DType::I8 && q8x == nullptr) {
        thread_local Q8Input made;
        quantize_input(x, cols, made);
        q8x = &made;
    }
    const int16_t* xq = q8x != nullptr ? q8x->values.data() : nullptr;
    const float* xs = q8x != nullptr ? q8x->scales.data() : nullptr;
    const float* xs4 = q8x != nullptr ? q8x->group_scales.data() : nullptr;
    HWY_DYNAMIC_DISPATCH(DotRows)(w, static_cast<int>(dtype), scales, rows, cols, r0, r1, x, xq, xs, xs4, y);
}

void widen_rows(const void* w, DType dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
                float* out) {
    HWY_DYNAMIC_DISPATCH(WidenRows)(w, static_cast<int>(dtype), scales, rows, cols, r0, r1, out);
}

float sum(const float* a, int64_t n) { return HWY_DYNAMIC_DISPATCH(SumF32)(a, n); }

uint64_t read_bytes(const void* p, int64_t bytes) {
    return HWY_DYNAMIC_DISPATCH(ReadBytes)(static_cast<const uint8_t*>(p), bytes);
}

void store_cached(const float* x, int64_t n, DType type, void* out) {
    if (type == DType::I8) {
        HWY_DYNAMIC_DISPATCH(StoreInt8Row)(x, n, static_cast<int8_t*>(out));
    } else {
        std::memcpy(out, x, static_cast<std::size_t>(n) * sizeof(float));
    }
}

void attention_scores(const float* q, const void* k, DType type, int64_t T, int64_t hd, int64_t stride, float scale,
                      float* scores, int64_t heads, int64_t head_stride) {
    HWY_DYNAMIC_DISPATCH(AttentionScores)(q, k, static_cast<int>(type), T, hd, stride, heads, head_stride, scale, scores);
}

void weighted_sum(const float* p, const void* v, DType type, int64_t T, int64_t hd, int64_t stride, float* out,
                  int64_t heads, int64_t head_stride) {
    HWY_DYNAMIC_DISPATCH(WeightedSum)(p, v, static_cast<int>(type), T, hd, stride, heads, head_stride, out);
}

void gelu_tanh(float* v, int64_t n) { HWY_DYNAMIC_DISPATCH(GeluTanh)(v, n); }

void layer_norm(const float* x, int64_t n, const float* w, const float* b, double eps, float* out) {
    HWY_DYNAMIC_DISPATCH(LayerNorm)(x, n, w, b, eps, out);
}

void softmax(float* v, int64_t n) { HWY_DYNAMIC_DISPATCH(Softmax)(v, n); }

const char* target_name() {
    const int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
    return hwy::TargetName(targets & -targets);  // the lowest bit is the best target
}

}  // namespace plumaris::kernels
#endif

#include "row_products.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "q8_layout.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "row_products.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>
#include <hwy/cache_control.h>

#include "convert-inl.h"

HWY_BEFORE_NAMESPACE();
namespace plumaris::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Weights are read once a token and not again until the next, so 16-bit
// rows are asked for this far ahead with the non-temporal hint: the lines
// come into the first-level cache only and leave the outer caches to what
// stays from token to token (the key/value cache, the small vectors).
// Float32 rows keep the hardware's prefetch alone, which the hint would
// stop following them: hinted, they read slower.
constexpr int64_t k16BitBytesAhead = 6 * 1024;

// DotT for a width of whole groups of four vectors (GPT-2's widths on
// every target): the same sums in the same order, as one loop bumping
// pointers with no tails, which runs faster in float32 than DotT. With kAhead,
// the rows are asked for k16BitBytesAhead ahead as they are read.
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

// DotWhole of one row against kB vectors at once: the row is loaded and
// widened once for all of them, and each vector's products run in the same
// four chains in the same order as DotWhole's, so each sum is the same bits.
template <typename T, bool kAhead, int kB>
HWY_INLINE void DotWholeMany(const T* HWY_RESTRICT a, const float* const* xs, int64_t n, int64_t r, float* const* ys) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const int64_t step_bytes = 4 * N * static_cast<int64_t>(sizeof(T));
    hn::Vec<DF> s0[kB], s1[kB], s2[kB], s3[kB];
    for (int b = 0; b < kB; ++b) s0[b] = s1[b] = s2[b] = s3[b] = hn::Zero(df);
    for (int64_t i = 0; i < n; i += 4 * N) {
        if constexpr (kAhead) {
            const char* ahead = reinterpret_cast<const char*>(a + i) + k16BitBytesAhead;
            for (int64_t line = 0; line < step_bytes; line += 64) __builtin_prefetch(ahead + line, 0, 0);
        }
        const auto w0 = load_widened(df, a + i);
        for (int b = 0; b < kB; ++b) s0[b] = hn::MulAdd(w0, hn::LoadU(df, xs[b] + i), s0[b]);
        const auto w1 = load_widened(df, a + i + N);
        for (int b = 0; b < kB; ++b) s1[b] = hn::MulAdd(w1, hn::LoadU(df, xs[b] + i + N), s1[b]);
        const auto w2 = load_widened(df, a + i + 2 * N);
        for (int b = 0; b < kB; ++b) s2[b] = hn::MulAdd(w2, hn::LoadU(df, xs[b] + i + 2 * N), s2[b]);
        const auto w3 = load_widened(df, a + i + 3 * N);
        for (int b = 0; b < kB; ++b) s3[b] = hn::MulAdd(w3, hn::LoadU(df, xs[b] + i + 3 * N), s3[b]);
    }
    for (int b = 0; b < kB; ++b) {
        ys[b][r] = hn::GetLane(hn::SumOfLanes(df, hn::Add(hn::Add(s0[b], s1[b]), hn::Add(s2[b], s3[b]))));
    }
}

// Rows [r0, r1) against `count` vectors, each row read once for all of
// them; widths that are not whole groups of four vectors row by row.
template <typename T>
void DotRowsManyT(const T* w, int64_t cols, int64_t r0, int64_t r1, const float* const* xs, float* const* ys,
                  int64_t count) {
    constexpr bool kAhead = !std::is_same_v<T, float>;
    if (cols % (4 * static_cast<int64_t>(hn::Lanes(DF()))) != 0) {
        for (int64_t b = 0; b < count; ++b) DotRowsT(w, cols, r0, r1, xs[b], ys[b]);
        return;
    }
    // Up to four vectors in one pass over the row.
    for (int64_t b = 0; b < count;) {
        const int64_t here = std::min<int64_t>(4, count - b);
        for (int64_t r = r0; r < r1; ++r) {
            switch (here) {
                case 4: DotWholeMany<T, kAhead, 4>(w + r * cols, xs + b, cols, r, ys + b); break;
                case 3: DotWholeMany<T, kAhead, 3>(w + r * cols, xs + b, cols, r, ys + b); break;
                case 2: DotWholeMany<T, kAhead, 2>(w + r * cols, xs + b, cols, r, ys + b); break;
                default: DotWholeMany<T, kAhead, 1>(w + r * cols, xs + b, cols, r, ys + b); break;
            }
        }
        b += here;
    }
}

// Whether stores to `out` may go past the caches (aligned to the vectors).
HWY_INLINE bool StreamsTo(const float* out, bool past_caches) {
    return past_caches && reinterpret_cast<uintptr_t>(out) % (hn::Lanes(DF()) * sizeof(float)) == 0;
}

// Rows [r0, r1) widened to float32 into out, one after the other.
template <typename T>
void WidenRowsT(const T* HWY_RESTRICT w, int64_t cols, int64_t r0, int64_t r1, float* HWY_RESTRICT out,
                bool past_caches) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    for (int64_t r = r0; r < r1; ++r) {
        const T* row = w + r * cols;
        float* o = out + (r - r0) * cols;
        int64_t i = 0;
        if (StreamsTo(o, past_caches)) {
            for (; i + N <= cols; i += N) hn::Stream(load_widened(df, row + i), df, o + i);
        }
        for (; i + N <= cols; i += N) hn::StoreU(load_widened(df, row + i), df, o + i);
        for (; i < cols; ++i) o[i] = widen_scalar(row + i);
    }
}

// q8_0 rows take x as int16 per block: x_b ~ xs[b] * xq_b with xs[b] =
// max |x_b| / 32767, so that each block's int8 x int16 products add up
// exactly in int32 (pairwise multiply-add) and need one conversion and one
// multiply a block rather than widening every int8 to float.
void QuantizeBlocks(const float* HWY_RESTRICT x, int64_t blocks, int16_t* HWY_RESTRICT xq, float* HWY_RESTRICT xs) {
    for (int64_t b = 0; b < blocks; ++b) xs[b] = RoundToInt16(x + b * kQ8Block, kQ8Block, xq + b * kQ8Block);
}

// sum_b c[b] * (w_b . xq_b) over the whole blocks of one row, its blocks
// `stride` bytes apart, c[b] the block's weight scale times x's: per block
// one widening load, one pairwise multiply-add and one conversion, then a
// multiply-add by c[b] into one of four chains.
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
// end. The group's blocks lie side by side (q8_layout.h), one stream of 128
// bytes a block, asked for 6 KB ahead with the non-temporal hint as it is
// read (the hardware's prefetch alone kept it fed worse).
constexpr int64_t kQ8BytesAhead = 6 * 1024;

HWY_INLINE void DotQ8Group(const int8_t* HWY_RESTRICT w, int64_t blocks, const float* HWY_RESTRICT c,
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
// hardware's prefetch does not follow: a group's scales are asked for this
// many groups before it.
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
            // The group's scales are made ready just before its rows, so
            // that making them never holds up the weights' reads.
            const char* later = reinterpret_cast<const char*>(half_scales + (r + kQ8ScaleGroupsAhead * kGroup) * blocks);
            for (int64_t line = 0; line < kGroup * blocks * 2; line += 64) __builtin_prefetch(later + line);
            CombineScales(half_scales + r * blocks, xs4, kGroup * blocks, c);
            DotQ8Group(w + r * cols, blocks, c, xq, y + r);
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

// q8_0 rows against several vectors: a few groups of rows at a time, dotted
// with each vector by the one-vector kernel while they are in the core's
// cache (the int8 x int16 products are per vector anyway).
constexpr int64_t kQ8RowsAtOnce = 8;

void DotRowsMany(const void* w, int dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
                 const float* const* xs, const Q8Input* const* q8xs, float* const* ys, int64_t count) {
    switch (static_cast<DType>(dtype)) {
        case DType::F32: return DotRowsManyT(static_cast<const float*>(w), cols, r0, r1, xs, ys, count);
        case DType::F16: return DotRowsManyT(static_cast<const hwy::float16_t*>(w), cols, r0, r1, xs, ys, count);
        case DType::BF16: return DotRowsManyT(static_cast<const hwy::bfloat16_t*>(w), cols, r0, r1, xs, ys, count);
        case DType::I8:
            for (int64_t b0 = r0; b0 < r1; b0 += kQ8RowsAtOnce) {
                const int64_t b1 = std::min(r1, b0 + kQ8RowsAtOnce);
                for (int64_t b = 0; b < count; ++b) {
                    const Q8Input& q = *q8xs[b];
                    DotRowsQ8(static_cast<const int8_t*>(w), scales, rows, cols, b0, b1, xs[b], q.values.data(),
                              q.scales.data(), q.group_scales.data(), ys[b]);
                }
            }
            return;
    }
}

void WidenRowsQ8(const int8_t* HWY_RESTRICT w, const uint16_t* HWY_RESTRICT scales, int64_t rows, int64_t cols,
                 int64_t r0, int64_t r1, float* HWY_RESTRICT out, bool past_caches) {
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
            if (StreamsTo(to, past_caches)) {
                for (; i + N <= length; i += N) {
                    hn::Stream(hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, block + i))), vs), df, to + i);
                }
            }
            for (; i + N <= length; i += N) {
                hn::StoreU(hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, block + i))), vs), df, to + i);
            }
            for (; i < length; ++i) to[i] = static_cast<float>(block[i]) * scale;
        }
    }
}

void WidenRows(const void* w, int dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
               float* out, bool past_caches) {
    switch (static_cast<DType>(dtype)) {
        case DType::F32:
            std::memcpy(out, static_cast<const float*>(w) + r0 * cols,
                        static_cast<std::size_t>((r1 - r0) * cols) * sizeof(float));
            return;
        case DType::F16: WidenRowsT(static_cast<const hwy::float16_t*>(w), cols, r0, r1, out, past_caches); break;
        case DType::BF16: WidenRowsT(static_cast<const hwy::bfloat16_t*>(w), cols, r0, r1, out, past_caches); break;
        case DType::I8: WidenRowsQ8(static_cast<const int8_t*>(w), scales, rows, cols, r0, r1, out, past_caches); break;
    }
    // The stores past the caches reach memory before the caller's threads
    // read the rows.
    if (past_caches) hwy::FlushStream();
}

}  // namespace HWY_NAMESPACE
}  // namespace plumaris::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plumaris::kernels {

HWY_EXPORT(DotRows);
HWY_EXPORT(DotRowsMany);
HWY_EXPORT(QuantizeBlocks);
HWY_EXPORT(WidenRows);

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

void dot_rows_many(const void* w, DType dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0,
                   int64_t r1, const float* const* xs, float* const* ys, int64_t count, const Q8Input* const* q8xs) {
    HWY_DYNAMIC_DISPATCH(DotRowsMany)(w, static_cast<int>(dtype), scales, rows, cols, r0, r1, xs, q8xs, ys, count);
}

void widen_rows(const void* w, DType dtype, const uint16_t* scales, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
                float* out, bool past_caches) {
    HWY_DYNAMIC_DISPATCH(WidenRows)(w, static_cast<int>(dtype), scales, rows, cols, r0, r1, out, past_caches);
}

const char* target_name() {
    const int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
    return hwy::TargetName(targets & -targets);  // the lowest bit is the best target
}

}  // namespace plumaris::kernels
#endif

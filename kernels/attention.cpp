#include "attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "attention.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>

#include "convert-inl.h"

HWY_BEFORE_NAMESPACE();
namespace plumaris::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The attention reads each head's cached keys and then its values as short
// runs, which the hardware's prefetch barely gets going on: the rows are
// asked for this many rows ahead.
constexpr int64_t kCacheRowsAhead = 16;

// Asks for every line of one cached int8 row of hd values, its scale
// included (its rows do not start on lines, so a line may hold no row's
// start).
HWY_INLINE void AskForInt8Row(const int8_t* row, int64_t hd) {
    const int64_t bytes = cached_row_elements(DType::I8, hd) + 63;
    for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
}

// Asks for the lines of a head's rows (`rows` of `row_bytes`, one after the
// other) kCacheRowsAhead rows ahead of where they are read, each line once.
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
// (SumsOfLanes4), which takes less time a key than one reduction per key.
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
// multiplied by the row's scale, the query's and `scale`; widening every
// int8 to float instead takes two conversions a vector. The query's
// rounding (half a 32767th of its largest value at most) is 250 times finer
// than the keys' own int8 rounding. hd a multiple of the int16 lanes.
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
// faster than one after the other; each head's sums are the same either way.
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

}  // namespace HWY_NAMESPACE
}  // namespace plumaris::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plumaris::kernels {

HWY_EXPORT(AttentionScores);
HWY_EXPORT(WeightedSum);
HWY_EXPORT(StoreInt8Row);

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

}  // namespace plumaris::kernels
#endif

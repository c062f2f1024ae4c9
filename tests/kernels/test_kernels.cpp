// The single-token kernels against the tensor library, in every stored
// precision, at sizes that leave vector tails and uneven slices.
#include <ATen/ATen.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "attention.h"
#include "row_products.h"
#include "vector_ops.h"
#include "kv_cache.h"
#include "q8_layout.h"
#include "stored_matrix.h"
#include "tensor_dtype.h"

namespace plumaris {
namespace {

struct Shape {
    int64_t rows, cols, r0, r1;
};

// A q8_0 matrix, or its scales (blocks of one), as the model holds it: in
// groups of four rows.
at::Tensor grouped(const at::Tensor& rows, int64_t block) {
    at::Tensor out = at::empty_like(rows);
    q8_layout::group_rows(rows.data_ptr(), out.data_ptr(), rows.element_size(), rows.size(0), rows.size(1), block, 0,
                          rows.size(0));
    return out;
}

// Each kernel test runs once for every instruction set the build holds and
// this CPU runs; the CPU's own set comes back after each, even when the
// test fails.
class EveryTarget : public ::testing::TestWithParam<int64_t> {
protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

std::string target_label(const ::testing::TestParamInfo<int64_t>& info) { return hwy::TargetName(info.param); }

#define PLUMARIS_ON_EVERY_TARGET(suite) \
    INSTANTIATE_TEST_SUITE_P(Targets, suite, ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()), target_label)

at::ScalarType scalar_of(DType d) { return d == DType::F32 ? at::kFloat : d == DType::F16 ? at::kHalf : at::kBFloat16; }

class DotRows : public ::testing::TestWithParam<std::tuple<int64_t, DType, Shape>> {
protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(std::get<0>(GetParam())); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

TEST_P(DotRows, EqualsTheWidenedProductOnItsSliceOnly) {
    const DType dtype = std::get<1>(GetParam());
    const Shape shape = std::get<2>(GetParam());
    at::manual_seed(7);
    const at::Tensor w = at::randn({shape.rows, shape.cols}).to(scalar_of(dtype));
    const at::Tensor x = at::randn({shape.cols});
    const at::Tensor expected = at::mv(w.to(at::kFloat), x);
    std::vector<float> y(static_cast<std::size_t>(shape.rows), -1.0f);
    kernels::dot_rows(w.data_ptr(), dtype, nullptr, shape.rows, shape.cols, shape.r0, shape.r1, x.data_ptr<float>(), y.data());
    for (int64_t r = 0; r < shape.rows; ++r) {
        if (r < shape.r0 || r >= shape.r1) {
            EXPECT_EQ(y[r], -1.0f) << "row " << r << " lies outside the slice";
        } else {
            EXPECT_NEAR(y[r], expected[r].item<float>(), 1e-4) << "row " << r;
        }
    }
    // The same slice widened for the batched forward: bit for bit.
    std::vector<float> rows(static_cast<std::size_t>((shape.r1 - shape.r0) * shape.cols));
    kernels::widen_rows(w.data_ptr(), dtype, nullptr, shape.rows, shape.cols, shape.r0, shape.r1, rows.data());
    const at::Tensor exact = w.narrow(0, shape.r0, shape.r1 - shape.r0).to(at::kFloat).contiguous();
    EXPECT_EQ(std::memcmp(rows.data(), exact.data_ptr<float>(), rows.size() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, DotRows,
                         ::testing::Combine(::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                                            ::testing::Values(DType::F32, DType::F16, DType::BF16),
                                            ::testing::Values(Shape{1, 1, 0, 1}, Shape{37, 7, 0, 37}, Shape{64, 8, 16, 48},
                                                              Shape{100, 33, 3, 99}, Shape{192, 64, 0, 192},
                                                              Shape{9, 77, 2, 8}, Shape{7, 256, 1, 6})));

class DotRowsMany : public EveryTarget {};
class Q8Layout : public EveryTarget {};
class DecodeKernels : public EveryTarget {};
class StoredMatrices : public EveryTarget {};
PLUMARIS_ON_EVERY_TARGET(DotRowsMany);
PLUMARIS_ON_EVERY_TARGET(Q8Layout);
PLUMARIS_ON_EVERY_TARGET(DecodeKernels);
PLUMARIS_ON_EVERY_TARGET(StoredMatrices);

// Several vectors against the same rows: each product the same bits as the
// one-vector kernel gives, for 1 to 5 vectors, whole widths and tails, every
// precision (q8_0 with its rounded inputs) and every instruction set.
TEST_P(DotRowsMany, EachProductIsTheOneVectorKernelsBitForBit) {
    const Shape shapes[] = {{37, 7, 0, 37}, {64, 64, 16, 48}, {9, 77, 2, 8}, {24, 768, 4, 20}, {13, 256, 0, 13}};
    {
        const int64_t target = GetParam();
        for (const DType dtype : {DType::F32, DType::F16, DType::BF16, DType::I8}) {
            for (const Shape& shape : shapes) {
                at::manual_seed(11);
                const at::Tensor floats = at::randn({shape.rows, shape.cols});
                at::Tensor w, scales;
                if (dtype == DType::I8) {
                    const int64_t blocks = (shape.cols + kQ8Block - 1) / kQ8Block;
                    w = grouped(at::randint(-127, 128, {shape.rows, shape.cols}).to(at::kChar), kQ8Block);
                    scales = grouped((at::rand({shape.rows, blocks}) * 0.01 + 0.001).to(at::kHalf), 1);
                } else {
                    w = floats.to(scalar_of(dtype));
                }
                const uint16_t* scale_bits = scales.defined() ? static_cast<const uint16_t*>(scales.data_ptr()) : nullptr;
                for (int64_t count = 1; count <= 5; ++count) {
                    const at::Tensor xs = at::randn({count, shape.cols});
                    std::vector<kernels::Q8Input> q8(static_cast<std::size_t>(count));
                    std::vector<const kernels::Q8Input*> q8_of;
                    std::vector<const float*> x_of;
                    std::vector<std::vector<float>> expected, got;
                    std::vector<float*> y_of;
                    for (int64_t b = 0; b < count; ++b) {
                        const float* x = xs.data_ptr<float>() + b * shape.cols;
                        x_of.push_back(x);
                        kernels::quantize_input(x, shape.cols, q8[b]);
                        q8_of.push_back(&q8[b]);
                        expected.emplace_back(static_cast<std::size_t>(shape.rows), -1.0f);
                        kernels::dot_rows(w.data_ptr(), dtype, scale_bits, shape.rows, shape.cols, shape.r0, shape.r1,
                                          x, expected.back().data(), dtype == DType::I8 ? &q8[b] : nullptr);
                        got.emplace_back(static_cast<std::size_t>(shape.rows), -1.0f);
                    }
                    for (auto& y : got) y_of.push_back(y.data());
                    kernels::dot_rows_many(w.data_ptr(), dtype, scale_bits, shape.rows, shape.cols, shape.r0, shape.r1,
                                           x_of.data(), y_of.data(), count, q8_of.data());
                    for (int64_t b = 0; b < count; ++b) {
                        EXPECT_EQ(std::memcmp(got[b].data(), expected[b].data(), got[b].size() * sizeof(float)), 0)
                            << hwy::TargetName(target) << " " << dtype_name(dtype) << " " << shape.rows << "x"
                            << shape.cols << " vector " << b << " of " << count;
                    }
                }
            }
        }
    }
}

// The layout the q8_0 kernels read: rows in groups of four, block by block,
// a last group of fewer rows and a last partial block laid out alike; and
// back to rows unchanged.
TEST_P(Q8Layout, GroupsFourRowsBlockByBlock) {
    const int64_t rows = 5, cols = 40, block = 32;  // a group of four and one of one; blocks of 32 and 8
    std::vector<int16_t> matrix(rows * cols), held(rows * cols), back(rows * cols);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t i = 0; i < cols; ++i) matrix[r * cols + i] = static_cast<int16_t>(100 * r + i);
    }
    q8_layout::group_rows(matrix.data(), held.data(), 2, rows, cols, block, 0, rows);
    const std::vector<std::pair<int64_t, int16_t>> expected = {
        {0, 0},     {31, 31},   {32, 100},  {127, 331},  // block 0 of rows 0-3
        {128, 32},  {135, 39},  {136, 132}, {159, 339},  // their last 8 columns
        {160, 400}, {199, 439},                          // row 4 alone, as it was
    };
    for (const auto& [at, value] : expected) EXPECT_EQ(held[at], value) << "position " << at;
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t i = 0; i < cols; ++i) {
            EXPECT_EQ(held[q8_layout::offset(rows, cols, block, r, i)], matrix[r * cols + i]) << r << ", " << i;
        }
    }
    // Back to rows, in two ranges that split a group.
    q8_layout::ungroup_rows(held.data(), back.data(), 2, rows, cols, block, 0, 2);
    q8_layout::ungroup_rows(held.data(), back.data(), 2, rows, cols, block, 2, rows);
    EXPECT_EQ(back, matrix);
}

// q8_0 rows: int8 values in blocks of 32, each block scaled by its float16.
// x is rounded to 16 bits per block, so each product may be off by at most
// |w| * max|x_block| / 65534: the bound the kernel must keep.
TEST_P(DecodeKernels, Q8RowsEqualTheirDequantizedProductWithinTheRoundingOfX) {
    at::manual_seed(5);
    // Columns: a partial block alone, one block, blocks and a tail, block
    // counts on both sides of the kernel's four a pass, and scales for 24, 13
    // and 27 whole blocks (a full vector, a short one, one by one, and all
    // three); rows from one to 68, in groups of four and not.
    const std::vector<std::pair<int64_t, int64_t>> shapes = {{5, 11},  {32, 11},  {77, 11}, {128, 11},
                                                             {200, 70}, {768, 11}, {416, 9}, {869, 11}};
    for (const auto& [cols, rows] : shapes) {
        const int64_t blocks = (cols + kQ8Block - 1) / kQ8Block;
        const at::Tensor q = at::randint(-127, 128, {rows, cols}, at::kChar);
        const at::Tensor scales = (at::rand({rows, blocks}) * 0.1).to(at::kHalf);
        at::Tensor x = at::randn({cols});
        x.narrow(0, 0, std::min<int64_t>(cols, 3)).mul_(50.0);  // an outlier block, as activations have
        const at::Tensor dequantized =
            q.to(at::kFloat) * scales.to(at::kFloat).repeat_interleave(kQ8Block, 1).narrow(1, 0, cols);
        const at::Tensor expected = at::mv(dequantized.to(at::kDouble), x.to(at::kDouble));
        // Half a step of 16 bits against each block's largest |x| (whole blocks only).
        const at::Tensor block_top = at::cat({x.narrow(0, 0, cols / kQ8Block * kQ8Block).abs().view({-1, kQ8Block}).amax(1),
                                              at::zeros({blocks - cols / kQ8Block})});
        const at::Tensor step = block_top.repeat_interleave(kQ8Block).narrow(0, 0, cols) / 65534.0;
        const at::Tensor bound = at::mv(dequantized.abs().to(at::kDouble), step.to(at::kDouble)) +
                                 1e-5 * at::mv(dequantized.abs().to(at::kDouble), x.abs().to(at::kDouble)) + 1e-6;
        const at::Tensor held = grouped(q, kQ8Block), held_scales = grouped(scales, 1);
        const auto* s = static_cast<const uint16_t*>(held_scales.data_ptr());
        std::vector<float> y(static_cast<std::size_t>(rows), -1.0f);
        kernels::dot_rows(held.data_ptr<int8_t>(), DType::I8, s, rows, cols, 1, rows - 1, x.data_ptr<float>(), y.data());
        EXPECT_EQ(y[0], -1.0f);
        EXPECT_EQ(y[rows - 1], -1.0f);
        for (int64_t r = 1; r < rows - 1; ++r) {
            EXPECT_NEAR(y[r], expected[r].item<double>(), bound[r].item<double>()) << cols << " columns, row " << r;
        }
        // Across two groups, and the last group (of fewer rows where rows is
        // not a multiple of four).
        for (const int64_t first : {int64_t{3}, rows - 2}) {
            std::vector<float> widened(static_cast<std::size_t>(2 * cols));
            kernels::widen_rows(held.data_ptr<int8_t>(), DType::I8, s, rows, cols, first, first + 2, widened.data());
            for (int64_t c = 0; c < 2 * cols; ++c) {
                EXPECT_EQ(widened[c], dequantized[first + c / cols][c % cols].item<float>())
                    << cols << " columns, row " << first + c / cols;
            }
        }
    }
}

// The bench's measure of the step's reads must read every byte it is given
// and none beside: flipping any byte inside changes the fold, outside not.
TEST_P(DecodeKernels, ReadBytesFoldsEveryByteItIsGiven) {
    std::vector<uint8_t> buffer(1100);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const int64_t offset : {int64_t{1}, int64_t{6}}) {  // room for the byte before
        for (const int64_t length : {int64_t{1}, int64_t{7}, int64_t{64}, int64_t{200}, int64_t{1000}}) {
            const uint8_t* p = buffer.data() + offset;
            const uint64_t whole = kernels::read_bytes(p, length);
            for (int64_t i = -1; i <= length; ++i) {
                buffer[static_cast<std::size_t>(offset + i)] ^= 0x40;
                const bool changed = kernels::read_bytes(p, length) != whole;
                buffer[static_cast<std::size_t>(offset + i)] ^= 0x40;
                EXPECT_EQ(changed, i >= 0 && i < length) << "byte " << i << " of " << length << " at offset " << offset;
            }
        }
    }
}

// Subnormals, infinities and signed zeros included.
TEST_P(DecodeKernels, WideningIsExact) {
    const std::vector<float> values = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.0e-8f, 3.0e-5f, -1.0e-7f,
                                       std::numeric_limits<float>::infinity(), 1.0e-40f, 3.3e38f};
    for (DType dtype : {DType::F16, DType::BF16}) {
        const at::Tensor stored = at::tensor(values).to(scalar_of(dtype));
        const at::Tensor exact = stored.to(at::kFloat);
        std::vector<float> out(values.size());
        kernels::widen_rows(stored.data_ptr(), dtype, nullptr, 1, static_cast<int64_t>(values.size()), 0, 1, out.data());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float e = exact[static_cast<int64_t>(i)].item<float>();
            EXPECT_EQ(std::memcmp(&out[i], &e, sizeof e), 0) << dtype_name(dtype) << " " << values[i] << ": " << out[i] << " vs " << e;
        }
    }
}

// Rows widened past the caches (as the batched forward widens a matrix)
// are the same bits as through them, into an aligned buffer, which takes
// the stores that bypass the caches, and one a float off, which does not:
// every stored precision, whole vectors and tails, rows split mid-group.
TEST_P(DecodeKernels, RowsWidenedPastTheCachesAreTheSameBits) {
    struct Case {
        int64_t rows, cols, r0, r1;
    };
    for (const DType dtype : {DType::F16, DType::BF16, DType::I8}) {
        for (const Case c : {Case{8, 768, 0, 8}, Case{9, 77, 1, 7}, Case{6, 64, 3, 6}, Case{5, 16, 0, 5}}) {
            at::manual_seed(5);
            at::Tensor w, scales;
            const uint16_t* s = nullptr;
            if (dtype == DType::I8) {
                const int64_t blocks = (c.cols + kQ8Block - 1) / kQ8Block;
                w = grouped(at::randint(-127, 128, {c.rows, c.cols}).to(at::kChar), kQ8Block);
                scales = grouped((at::rand({c.rows, blocks}) * 0.01 + 0.001).to(at::kHalf), 1);
                s = static_cast<const uint16_t*>(scales.data_ptr());
            } else {
                w = at::randn({c.rows, c.cols}).to(scalar_of(dtype));
            }
            const int64_t n = (c.r1 - c.r0) * c.cols;
            std::vector<float> cached(static_cast<std::size_t>(n));
            kernels::widen_rows(w.data_ptr(), dtype, s, c.rows, c.cols, c.r0, c.r1, cached.data());
            std::vector<float> buffer(static_cast<std::size_t>(n + 32), -1.0f);
            float* aligned = buffer.data() + ((64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64) / sizeof(float);
            for (float* out : {aligned, aligned + 1}) {
                kernels::widen_rows(w.data_ptr(), dtype, s, c.rows, c.cols, c.r0, c.r1, out, true);
                EXPECT_EQ(std::memcmp(out, cached.data(), cached.size() * sizeof(float)), 0)
                    << dtype_name(dtype) << " " << c.rows << "x" << c.cols << " rows " << c.r0 << "-" << c.r1
                    << (out == aligned ? ", aligned" : ", a float off");
                EXPECT_EQ(out[n], -1.0f) << "a store past the rows";
            }
        }
    }
}

// Softmax and GELU against the tensor library, at lengths below, at and
// past a vector (tails), with values that would overflow exp unshifted and
// that saturate tanh.
TEST_P(DecodeKernels, SoftmaxAndGeluMatchTheTensorLibrary) {
    at::manual_seed(3);
    for (const int64_t n : {int64_t{1}, int64_t{3}, int64_t{16}, int64_t{37}, int64_t{300}}) {
        at::Tensor v = at::randn({n}) * 30.0;
        v[0] = 95.0f;  // exp(95) overflows float32 unless the maximum is taken off first
        std::vector<float> soft(v.data_ptr<float>(), v.data_ptr<float>() + n);
        kernels::softmax(soft.data(), n);
        const at::Tensor expected = at::softmax(v.to(at::kDouble), 0);
        for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(soft[i], expected[i].item<double>(), 1e-6) << n << " values, " << i;

        std::vector<float> gelu(v.data_ptr<float>(), v.data_ptr<float>() + n);
        kernels::gelu_tanh(gelu.data(), n);
        const at::Tensor g = at::gelu(v.to(at::kDouble), "tanh");
        for (int64_t i = 0; i < n; ++i) {
            EXPECT_NEAR(gelu[i], g[i].item<double>(), 1e-5 * (1 + std::abs(g[i].item<double>()))) << n << " values, " << i;
        }
    }
}

// The attention over a cache laid out as the model's ([heads, room, row]
// with `count` positions filled): scores and weighted sums against the
// tensor library's in double over the values the cache holds, for every
// cache type, with a head size that leaves vector tails (and, for int8,
// rows padded to four bytes), and heads taken side by side (pairs and a
// last odd head) giving the same bits as each head alone; on every
// instruction set this CPU has (the scores' sums are folded per vector
// width).
TEST_P(DecodeKernels, AttentionOverTheCacheMatchesTheTensorLibraryHeadsAloneOrSideBySide) {
    at::manual_seed(5);
    {
        for (const DType type : {DType::F32, DType::I8}) {
            for (const int64_t hd : {int64_t{64}, int64_t{20}, int64_t{18}}) {
                const int64_t heads = 5, room = 40, count = 37, row = kernels::cached_row_elements(type, hd);
                const float scale = 0.125f;
                const at::ScalarType cached = scalar_type_of(type);
                at::Tensor k = at::zeros({heads, room, row}, cached), v = at::zeros({heads, room, row}, cached);
                write_cached(k, at::randn({heads, room, hd}) * 2.0);
                write_cached(v, at::randn({heads, room, hd}));
                const at::Tensor q = at::randn({heads * hd});
                const std::string where =
                    std::string(kernels::target_name()) + ", " + c10::toString(cached) + ", hd " + std::to_string(hd);

                std::vector<float> alone(static_cast<std::size_t>(heads * count)), together(alone.size());
                for (int64_t h = 0; h < heads; ++h) {
                    kernels::attention_scores(q.data_ptr<float>() + h * hd, static_cast<const char*>(k[h].data_ptr()),
                                              type, count, hd, row, scale, alone.data() + h * count);
                }
                kernels::attention_scores(q.data_ptr<float>(), k.data_ptr(), type, count, hd, row, scale,
                                          together.data(), heads, room * row);
                EXPECT_EQ(std::memcmp(alone.data(), together.data(), alone.size() * sizeof(float)), 0) << where;
                const at::Tensor kd = read_cached(k.narrow(1, 0, count), hd).to(at::kDouble);  // [heads, count, hd]
                const at::Tensor expected =
                    at::bmm(kd, q.to(at::kDouble).view({heads, hd, 1})).view({heads, count}) * scale;
                // Over int8 keys the query may be taken in int16 against its
                // largest value: each of its values off by half a step at
                // most, so a score by half a step times the sum of the key's
                // magnitudes.
                const at::Tensor half_step = q.view({heads, hd}).abs().amax(1).to(at::kDouble) / 32767.0 / 2.0;
                const at::Tensor rounding =
                    type == DType::I8 ? kd.abs().sum(2) * half_step.view({heads, 1}) * scale : at::zeros_like(expected);
                for (int64_t i = 0; i < heads * count; ++i) {
                    EXPECT_NEAR(together[i], expected.view({-1})[i].item<double>(),
                                rounding.view({-1})[i].item<double>() + 1e-5)
                        << where << ", score " << i;
                }

                const at::Tensor p = at::softmax(at::randn({heads, count}) * 3.0, 1).contiguous();
                std::vector<float> sums_alone(static_cast<std::size_t>(heads * hd)), sums_together(sums_alone.size());
                for (int64_t h = 0; h < heads; ++h) {
                    kernels::weighted_sum(p.data_ptr<float>() + h * count, static_cast<const char*>(v[h].data_ptr()),
                                          type, count, hd, row, sums_alone.data() + h * hd);
                }
                kernels::weighted_sum(p.data_ptr<float>(), v.data_ptr(), type, count, hd, row, sums_together.data(),
                                      heads, room * row);
                EXPECT_EQ(std::memcmp(sums_alone.data(), sums_together.data(), sums_alone.size() * sizeof(float)), 0)
                    << where;
                const at::Tensor vd = read_cached(v.narrow(1, 0, count), hd).to(at::kDouble);
                const at::Tensor sums = at::bmm(p.to(at::kDouble).view({heads, 1, count}), vd).view({-1});
                for (int64_t i = 0; i < heads * hd; ++i) {
                    EXPECT_NEAR(sums_together[i], sums[i].item<double>(), 1e-5) << where << ", output " << i;
                }
            }
        }
    }
}

// int8 cache rows: each value round(x / scale) to nearest with ties to
// even, scale = the row's largest magnitude / 127, the padding zero, and
// the same bytes whether the step writes a row or the batched forward
// writes many. Rows: ties both ways at scale 1, a row of zeros (scale 0,
// no division by it), a lone negative largest value, random rows of
// lengths with vector tails and padding.
TEST_P(DecodeKernels, CachedInt8RowsRoundToNearestEvenAgainstTheirLargestValue) {
    {
        const std::string where = std::string(kernels::target_name()) + ": ";
        const auto check = [](const std::vector<float>& x, const std::vector<int>& want, const std::string& where) {
            const int64_t hd = static_cast<int64_t>(x.size()), row = kernels::cached_row_elements(DType::I8, hd);
            std::vector<int8_t> out(static_cast<std::size_t>(row), 0x55);
            kernels::store_cached(x.data(), hd, DType::I8, out.data());
            float scale;
            std::memcpy(&scale, out.data() + row - 4, sizeof scale);
            float largest = 0.0f;
            for (float v : x) largest = std::max(largest, std::fabs(v));
            EXPECT_EQ(scale, largest / 127.0f) << where;
            for (int64_t i = 0; i < hd; ++i) {
                const int expected = want.empty() ? static_cast<int>(std::nearbyint(static_cast<double>(x[i]) / scale))
                                                  : want[static_cast<std::size_t>(i)];
                EXPECT_EQ(out[static_cast<std::size_t>(i)], expected)
                    << where << ", value " << i << " (" << x[i] << ")";
            }
            for (int64_t i = hd; i < row - 4; ++i) {
                EXPECT_EQ(out[static_cast<std::size_t>(i)], 0) << where << ", padding " << i;
            }
        };
        check({127.0f, 2.5f, 3.5f, -2.5f, -3.5f, 0.5f, -0.5f, 1.5f, 2.4999f, -126.5f, 0.0f},
              {127, 2, 4, -2, -4, 0, 0, 2, 2, -126, 0}, where + "ties at scale 1");
        check(std::vector<float>(20, 0.0f), std::vector<int>(20, 0), where + "zeros");
        check({-3.0f, 1.0f, 0.75f, 3.0e-3f}, {-127, 42, 32, 0}, where + "negative largest");
        at::manual_seed(6);
        for (const int64_t hd : {int64_t{3}, int64_t{18}, int64_t{64}, int64_t{75}}) {
            const at::Tensor x = at::randn({hd}) * 5.0;
            check(std::vector<float>(x.data_ptr<float>(), x.data_ptr<float>() + hd), {},
                  where + "random, hd " + std::to_string(hd));
        }
        // many rows at once (the batched forward) hold the same bytes as each alone
        const int64_t heads = 3, length = 7, hd = 18, row = kernels::cached_row_elements(DType::I8, hd);
        const at::Tensor x = at::randn({heads, length, hd});
        at::Tensor rows = at::zeros({heads, 10, row}, at::kChar);
        write_cached(rows.narrow(1, 2, length), x);
        for (int64_t h = 0; h < heads; ++h) {
            for (int64_t l = 0; l < length; ++l) {
                std::vector<int8_t> one(static_cast<std::size_t>(row));
                kernels::store_cached(x[h][l].contiguous().data_ptr<float>(), hd, DType::I8, one.data());
                EXPECT_EQ(std::memcmp(one.data(), rows[h][l + 2].data_ptr(), static_cast<std::size_t>(row)), 0)
                    << where << "head " << h << ", position " << l;
            }
        }
        EXPECT_EQ(rows.narrow(1, 0, 2).abs().sum().item<int64_t>(), 0)
            << where << "rows before the written ones untouched";
    }
}

// Layer norm against the tensor library's in double, at lengths below, at
// and past a vector of doubles and of floats (tails), on values far from
// zero (a large mean makes a one-pass variance lose its digits).
TEST_P(DecodeKernels, LayerNormMatchesTheTensorLibrary) {
    at::manual_seed(4);
    for (const int64_t n : {int64_t{1}, int64_t{5}, int64_t{8}, int64_t{19}, int64_t{64}, int64_t{768}, int64_t{773}}) {
        const at::Tensor x = at::randn({n}) * 3.0 + 1000.0;
        const at::Tensor w = at::randn({n}), b = at::randn({n});
        std::vector<float> out(static_cast<std::size_t>(n));
        kernels::layer_norm(x.data_ptr<float>(), n, w.data_ptr<float>(), b.data_ptr<float>(), 1e-5, out.data());
        const at::Tensor expected = at::layer_norm(x.to(at::kDouble), {n}, w.to(at::kDouble), b.to(at::kDouble), 1e-5);
        for (int64_t i = 0; i < n; ++i) {
            EXPECT_NEAR(out[static_cast<std::size_t>(i)], expected[i].item<double>(),
                        1e-4 * (1 + std::abs(expected[i].item<double>())))
                << n << " values, " << i;
        }
    }
}

// The batched forward's product in every precision, against the tensor
// library's on the widened matrix: a few positions (one, seven) through the
// rows read once for all, many (forty) through BLAS on blocks of widened
// rows, more rows than one block; with and without a bias.
TEST_P(StoredMatrices, MultiplyEqualsTheProductOnTheWidenedMatrix) {
    at::manual_seed(11);
    const int64_t rows = 300, cols = 4096;  // blocks of 128 rows: two whole and a part
    const at::Tensor w = at::randn({rows, cols}) * 0.05;
    const at::Tensor bias = at::randn({rows});
    const at::Tensor q = at::randint(-127, 128, {rows, cols}, at::kChar);
    const at::Tensor scales = (at::rand({rows, cols / kQ8Block}) * 0.01).to(at::kHalf);
    struct Case {
        const char* name;
        at::Tensor stored, scales, exact;
    };
    const std::vector<Case> cases = {
        {"F32", w, {}, w},
        {"F16", w.to(at::kHalf), {}, w.to(at::kHalf).to(at::kFloat)},
        {"BF16", w.to(at::kBFloat16), {}, w.to(at::kBFloat16).to(at::kFloat)},
        {"q8_0", grouped(q, kQ8Block), grouped(scales, 1),
         q.to(at::kFloat) * scales.to(at::kFloat).repeat_interleave(kQ8Block, 1)},
    };
    for (const Case& c : cases) {
        const StoredMatrix m(c.stored, c.scales);
        for (const int64_t L : {int64_t{1}, int64_t{7}, int64_t{40}}) {
            const at::Tensor x = at::randn({L, cols});
            const at::Tensor with_bias = m.multiply(x, bias), without = m.multiply(x);
            const at::Tensor expected = at::mm(x, c.exact.t());
            // q8_0 on a few positions goes through dot_rows, which rounds x
            // to 16 bits per block: within 1e-4 of the largest value.
            const double atol = c.scales.defined() && L < 32 ? 1e-4 * expected.abs().max().item<double>() : 1e-4;
            EXPECT_TRUE(at::allclose(with_bias, expected + bias, 1e-4, atol)) << c.name << ", L " << L;
            EXPECT_TRUE(at::allclose(without, expected, 1e-4, atol)) << c.name << ", L " << L;
        }
        const at::Tensor ids = at::tensor(std::vector<int64_t>{299, 0, 128, 128});
        EXPECT_TRUE(at::equal(m.gather(ids), at::index_select(c.exact, 0, ids))) << c.name;
    }
}

}  // namespace
}  // namespace plumaris

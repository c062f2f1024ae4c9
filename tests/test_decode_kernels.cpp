// The single-token kernels against the tensor library, in every stored
// precision, at sizes that leave vector tails and uneven slices.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "decode_kernels.h"

namespace plumaris {
namespace {

// Rows r0 up to but not including r1 form the slice to compute. For {100, 33, 3, 99}, rows 0 to 2
// and row 99 must stay untouched.
struct Shape {
    int64_t rows, cols, r0, r1;
};

at::ScalarType scalar_of(DType d) { return d == DType::F32 ? at::kFloat : d == DType::F16 ? at::kHalf : at::kBFloat16; }

class DotRows : public ::testing::TestWithParam<std::tuple<DType, Shape>> {};

TEST_P(DotRows, EqualsTheWidenedProductOnItsSliceOnly) {
    const auto [dtype, shape] = GetParam();
    // A fixed seed gives the same matrices on each run, so a failure can be reproduced.
    at::manual_seed(7);
    const at::Tensor w = at::randn({shape.rows, shape.cols}).to(scalar_of(dtype));
    const at::Tensor x = at::randn({shape.cols});
    // The reference widens the already rounded weights, so precision lost on storing is in both
    // results and the tolerance covers just the arithmetic.
    const at::Tensor expected = at::mv(w.to(at::kFloat), x);
    // The kernel writes at absolute row numbers, not relative to r0. The -1 fill shows a write
    // outside the slice.
    std::vector<float> y(static_cast<std::size_t>(shape.rows), -1.0f);
    kernels::dot_rows(w.data_ptr(), dtype, shape.cols, shape.r0, shape.r1, x.data_ptr<float>(), y.data());
    for (int64_t r = 0; r < shape.rows; ++r) {
        if (r < shape.r0 || r >= shape.r1) {
            EXPECT_EQ(y[r], -1.0f) << "row " << r << " lies outside the slice";
        } else {
            EXPECT_NEAR(y[r], expected[r].item<float>(), 1e-4) << "row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DotRows,
                         ::testing::Combine(::testing::Values(DType::F32, DType::F16, DType::BF16),
                                            ::testing::Values(Shape{1, 1, 0, 1}, Shape{37, 7, 0, 37}, Shape{64, 8, 16, 48},
                                                              Shape{100, 33, 3, 99}, Shape{192, 64, 0, 192},
                                                              Shape{9, 77, 2, 8})));

// q8_0 rows: int8 values in blocks of 32, each block scaled by its float16.
TEST(DecodeKernels, Q8RowsEqualTheirDequantizedProduct) {
    at::manual_seed(5);
    for (const int64_t cols : {int64_t{5}, int64_t{32}, int64_t{77}, int64_t{128}}) {
        // Rounds up so that a partial last block has a scale: 77 columns give (77 + 31) / 32 = 3
        // blocks, and 5 columns give 1.
        const int64_t rows = 11, blocks = (cols + kQ8Block - 1) / kQ8Block;
        // The upper bound is exclusive, so values run from -127 to 127.
        const at::Tensor q = at::randint(-127, 128, {rows, cols}, at::kChar);
        const at::Tensor scales = (at::rand({rows, blocks}) * 0.1).to(at::kHalf);
        const at::Tensor x = at::randn({cols});
        // Spreads each scale over 32 columns, then cuts the surplus: 3 blocks become 96 columns,
        // narrowed to 77.
        const at::Tensor dequantized =
            q.to(at::kFloat) * scales.to(at::kFloat).repeat_interleave(kQ8Block, 1).narrow(1, 0, cols);
        const at::Tensor expected = at::mv(dequantized, x);
        const auto* s = static_cast<const uint16_t*>(scales.data_ptr());
        std::vector<float> y(static_cast<std::size_t>(rows), -1.0f);
        kernels::dot_rows_q8(q.data_ptr<int8_t>(), s, cols, 1, rows - 1, x.data_ptr<float>(), y.data());
        EXPECT_EQ(y[0], -1.0f);
        EXPECT_EQ(y[rows - 1], -1.0f);
        for (int64_t r = 1; r < rows - 1; ++r) {
            // The tolerance grows with the result, since larger sums carry larger rounding errors.
            EXPECT_NEAR(y[r], expected[r].item<float>(), 1e-4 * (1 + std::abs(expected[r].item<float>())))
                << cols << " columns, row " << r;
        }
        std::vector<float> row(static_cast<std::size_t>(cols));
        kernels::widen_row_q8(q.data_ptr<int8_t>(), s, cols, 3, row.data());
        // Each element is one product with no summing order to differ in, so exact equality can be
        // asked.
        for (int64_t c = 0; c < cols; ++c) EXPECT_EQ(row[c], dequantized[3][c].item<float>()) << cols << " columns";
    }
}

// Subnormals, infinities and signed zeros included.
TEST(DecodeKernels, WideningIsExact) {
    // 65504 is the largest finite float16 and 3.0e-5 is subnormal there. 1.0e-40 is subnormal in
    // bfloat16, while 3.3e38 stays finite in bfloat16 but becomes infinity in float16.
    const std::vector<float> values = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.0e-8f, 3.0e-5f, -1.0e-7f,
                                       std::numeric_limits<float>::infinity(), 1.0e-40f, 3.3e38f};
    for (DType dtype : {DType::F16, DType::BF16}) {
        const at::Tensor stored = at::tensor(values).to(scalar_of(dtype));
        const at::Tensor exact = stored.to(at::kFloat);
        std::vector<float> out(values.size());
        kernels::widen_row(stored.data_ptr(), dtype, static_cast<int64_t>(values.size()), 0, out.data());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float e = exact[static_cast<int64_t>(i)].item<float>();
            // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
            EXPECT_EQ(std::memcmp(&out[i], &e, sizeof e), 0) << dtype_name(dtype) << " " << values[i] << ": " << out[i] << " vs " << e;
        }
    }
}

}  // namespace
}  // namespace plumaris

// The single-token kernels against plain loops, in every stored precision,
// at sizes that leave vector tails and uneven slices.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "decode_kernels.h"

namespace plumaris {
namespace {

struct Shape {
    int64_t in, out, o0, o1;
};

at::ScalarType scalar_of(DType d) { return d == DType::F32 ? at::kFloat : d == DType::F16 ? at::kHalf : at::kBFloat16; }

class Conv1dColumns : public ::testing::TestWithParam<std::tuple<DType, Shape>> {};

TEST_P(Conv1dColumns, EqualsTheWidenedProduct) {
    const auto [dtype, shape] = GetParam();
    at::manual_seed(7);
    const at::Tensor w = at::randn({shape.in, shape.out}).to(scalar_of(dtype));
    const at::Tensor x = at::randn({shape.in});
    const at::Tensor expected = at::matmul(x, w.to(at::kFloat));
    std::vector<float> y(static_cast<std::size_t>(shape.out), -1.0f);
    kernels::conv1d_columns(x.data_ptr<float>(), shape.in, w.data_ptr(), dtype, shape.out, shape.o0, shape.o1, y.data());
    for (int64_t o = 0; o < shape.out; ++o) {
        if (o < shape.o0 || o >= shape.o1) {
            EXPECT_EQ(y[o], -1.0f) << "output " << o << " lies outside the slice";
        } else {
            EXPECT_NEAR(y[o], expected[o].item<float>(), 1e-4) << "output " << o;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Conv1dColumns,
                         ::testing::Combine(::testing::Values(DType::F32, DType::F16, DType::BF16),
                                            ::testing::Values(Shape{1, 1, 0, 1}, Shape{7, 37, 0, 37}, Shape{8, 64, 16, 48},
                                                              Shape{33, 100, 3, 99}, Shape{64, 192, 0, 192})));

TEST(DecodeKernels, DotRowsAndWideningMatchTheTensorLibrary) {
    at::manual_seed(3);
    for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
        const at::Tensor w = at::randn({9, 77}).to(scalar_of(dtype));
        const at::Tensor x = at::randn({77});
        const at::Tensor expected = at::mv(w.to(at::kFloat), x);
        std::vector<float> y(9, -1.0f);
        kernels::dot_rows(w.data_ptr(), dtype, 77, 2, 8, x.data_ptr<float>(), y.data());
        EXPECT_EQ(y[0], -1.0f);
        EXPECT_EQ(y[8], -1.0f);
        for (int r = 2; r < 8; ++r) EXPECT_NEAR(y[r], expected[r].item<float>(), 1e-4) << dtype_name(dtype) << " row " << r;
    }
    // Widening is exact, subnormals, infinities and signed zeros included.
    const std::vector<float> values = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.0e-8f, 3.0e-5f, -1.0e-7f,
                                       std::numeric_limits<float>::infinity(), 1.0e-40f, 3.3e38f};
    for (DType dtype : {DType::F16, DType::BF16}) {
        const at::Tensor stored = at::tensor(values).to(scalar_of(dtype));
        const at::Tensor exact = stored.to(at::kFloat);
        std::vector<float> out(values.size());
        kernels::widen_row(stored.data_ptr(), dtype, static_cast<int64_t>(values.size()), 0, out.data());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float e = exact[static_cast<int64_t>(i)].item<float>();
            EXPECT_EQ(std::memcmp(&out[i], &e, sizeof e), 0) << dtype_name(dtype) << " " << values[i] << ": " << out[i] << " vs " << e;
        }
    }
}

}  // namespace
}  // namespace plumaris

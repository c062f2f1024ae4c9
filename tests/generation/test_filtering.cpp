/*
 * Tests the top-k and top-p filter, which overwrites rejected logits with minus infinity in the
 * tensor it is given. A table of small hand-worked vectors pins down ties, limits and the order of
 * the two filters, and a randomized test compares top-k with a threshold built from the library's
 * topk. Zero for either parameter turns that filter off.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

#include "filtering.h"

namespace plumaris {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct FilterCase {
    const char* name;
    std::vector<float> logits;
    int64_t top_k;
    double top_p;
    std::vector<bool> kept;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterCases : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterCases, KeepsExactlyTheExpectedEntries) {
    const auto& c = GetParam();
    at::Tensor logits = at::tensor(c.logits);
    // Needs a real copy: a plain tensor assignment would share storage with logits and change
    // along with it.
    const at::Tensor before = logits.clone();
    at::Tensor& out = top_k_top_p_filtering(logits, c.top_k, c.top_p);
    EXPECT_TRUE(out.is_same(logits));  // in place
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
        const float v = logits[static_cast<int64_t>(i)].item<float>();
        if (c.kept[i]) {
            EXPECT_EQ(v, before[static_cast<int64_t>(i)].item<float>()) << "entry " << i;
        } else {
            EXPECT_EQ(v, -kInf) << "entry " << i;
        }
    }
}

// Softmax undoes the logarithm for weights that sum to 1, so a case can state its probabilities
// directly.
std::vector<float> logs(std::vector<double> probs) {
    std::vector<float> out;
    for (double p : probs) out.push_back(static_cast<float>(std::log(p)));
    return out;
}

// An entry stays while the probability ranked before it does not exceed top_p. With four equal
// logits and 0.5, the sums before each are 0, 0.25, 0.5 and 0.75, so only the fourth goes. In
// tie_at_kth_survives the second largest value is 4 and only smaller values are dropped, which
// leaves three entries for k = 2.
INSTANTIATE_TEST_SUITE_P(
    Spec, FilterCases,
    ::testing::Values(
        FilterCase{"both_off", {3, 1, 2}, 0, 0.0, {true, true, true}},
        FilterCase{"k_at_least_v", {3, 1, 2}, 5, 0.0, {true, true, true}},
        FilterCase{"tie_at_kth_survives", {5, 4, 4, 1}, 2, 0.0, {true, true, true, false}},
        FilterCase{"k_one", {1, 7, 3}, 1, 0.0, {false, true, false}},
        FilterCase{"nucleus_first_only", logs({0.6, 0.3, 0.1}), 0, 0.5, {true, false, false}},
        FilterCase{"nucleus_first_two", logs({0.4, 0.4, 0.2}), 0, 0.5, {true, true, false}},
        FilterCase{"nucleus_unsorted_input", logs({0.1, 0.6, 0.3}), 0, 0.5, {false, true, false}},
        FilterCase{"four_equal_keep_three", {1, 1, 1, 1}, 0, 0.5, {true, true, true, false}},
        FilterCase{"minus_inf_counts_as_zero", {std::log(0.6f), -kInf, std::log(0.4f)}, 0, 0.7, {true, false, true}},
        FilterCase{"k_over_few_finite", {2, -kInf, 1, -kInf, -kInf, 0, -kInf, -kInf, -kInf, -kInf}, 8, 0.0,
                   {true, false, true, false, false, true, false, false, false, false}},
        FilterCase{"k_then_p", {4, 3, 2, 1}, 3, 0.7, {true, true, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// Top-k against the tensor library's own topk on vocabulary-sized vectors:
// values repeated around the k-th (logits rounded to a few levels), masked
// entries, k on both sides of the small-k pass's limit and up to the whole
// vector, and a NaN (left to topk).
TEST(Filtering, TopKKeepsWhatTopkKeeps) {
    at::manual_seed(6);
    for (const int64_t n : {int64_t{21128}, int64_t{100}}) {
        for (const int64_t k : {int64_t{1}, int64_t{8}, int64_t{40}, int64_t{64}, int64_t{65}, int64_t{300}, n}) {
            for (const bool nan : {false, true}) {
                // topk throws when k exceeds the length, as 300 does for the 100-entry vector.
                if (k > n) continue;
                at::Tensor logits = at::round(at::randn({n}) * 4.0) / 4.0;  // many ties
                logits.index_put_({at::randint(n, {n / 10})}, -kInf);
                // Set after the masking, which could otherwise overwrite it at random.
                if (nan) logits[n / 2] = std::numeric_limits<float>::quiet_NaN();
                at::Tensor expected = logits.clone();
                // topk returns values in descending order and ranks NaN highest, so with k = 1 the
                // threshold itself is NaN, every comparison is false and nothing is masked.
                const at::Tensor kth = std::get<0>(at::topk(expected, k)).select(0, k - 1);
                expected.masked_fill_(expected < kth, -kInf);
                top_k_top_p_filtering(logits, k, 0.0);
                // NaN never equals NaN, so positions are compared first; nan_to_num then turns NaN
                // into 0, which alone could hide a NaN standing where a 0 belongs.
                EXPECT_TRUE(at::equal(logits.isnan(), expected.isnan())) << n << " " << k;
                EXPECT_TRUE(at::equal(at::nan_to_num(logits), at::nan_to_num(expected)))
                    << n << " logits, k " << k << (nan ? ", with a NaN" : "");
            }
        }
    }
}

TEST(Filtering, RefusesMatrices) {
    at::Tensor m = at::zeros({2, 3});
    EXPECT_THROW(top_k_top_p_filtering(m, 1), std::invalid_argument);
}

}  // namespace
}  // namespace plumaris

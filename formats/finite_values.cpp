#include "finite_values.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>

namespace plumaris {
namespace {

// The first of `n` values whose exponent bits are all ones (NaN or
// infinity in every IEEE-like format), scanned a chunk at a time so that
// the inner loop has no early exit and vectorizes.
template <typename Bits>
int64_t first_all_ones_exponent(const Bits* bits, int64_t n, Bits exponent) {
    constexpr int64_t kChunk = 4096;
    for (int64_t begin = 0; begin < n; begin += kChunk) {
        const int64_t end = std::min(n, begin + kChunk);
        unsigned hit = 0;
        for (int64_t i = begin; i < end; ++i) hit |= static_cast<unsigned>((bits[i] & exponent) == exponent);
        if (hit == 0) continue;
        for (int64_t i = begin; i < end; ++i) {
            if ((bits[i] & exponent) == exponent) return i;
        }
    }
    return -1;
}

}  // namespace

int64_t first_non_finite(const at::Tensor& t) {
    const at::Tensor c = t.is_contiguous() ? t : t.contiguous();
    const int64_t n = c.numel();
    if (n == 0) return -1;
    switch (c.scalar_type()) {
        case at::kFloat:
            return first_all_ones_exponent(static_cast<const uint32_t*>(c.data_ptr()), n, uint32_t{0x7f800000});
        case at::kHalf:
            return first_all_ones_exponent(static_cast<const uint16_t*>(c.data_ptr()), n, uint16_t{0x7c00});
        case at::kBFloat16:
            return first_all_ones_exponent(static_cast<const uint16_t*>(c.data_ptr()), n, uint16_t{0x7f80});
        default:
            return -1;  // integers are always finite
    }
}

std::string non_finite_text(const at::Tensor& t, int64_t flat_index) {
    const double value = t.reshape({-1})[flat_index].item<double>();
    std::string out = std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf";
    out += " at [";
    std::vector<int64_t> index(static_cast<std::size_t>(t.dim()));
    int64_t rest = flat_index;
    for (int64_t d = t.dim() - 1; d >= 0; --d) {
        index[static_cast<std::size_t>(d)] = rest % t.size(d);
        rest /= t.size(d);
    }
    for (std::size_t i = 0; i < index.size(); ++i) out += (i ? ", " : "") + std::to_string(index[i]);
    return out + "]";
}

}  // namespace plumaris

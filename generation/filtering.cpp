#include "filtering.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace plumaris {
namespace {

// The k-th largest of v[0, n), repeats counted (what topk's k-th value is),
// for 0 < k <= n; none when a NaN is present (topk orders those itself).
// Small k, as the samplers use, in one pass keeping the k largest seen,
// cheaper than the tensor library's topk; larger k by selection on a copy.
std::optional<float> kth_largest(const float* v, int64_t n, int64_t k) {
    constexpr int64_t kSmall = 64;
    if (k <= kSmall) {
        float best[kSmall];  // the k largest so far, in descending order
        int64_t held = 0;
        for (int64_t i = 0; i < n; ++i) {
            const float x = v[i];
            if (std::isnan(x)) return std::nullopt;
            if (held == k && !(x > best[k - 1])) continue;
            int64_t at = held < k ? held++ : k - 1;
            for (; at > 0 && best[at - 1] < x; --at) best[at] = best[at - 1];
            best[at] = x;
        }
        return best[k - 1];
    }
    std::vector<float> copy(v, v + n);
    if (std::any_of(copy.begin(), copy.end(), [](float x) { return std::isnan(x); })) return std::nullopt;
    std::nth_element(copy.begin(), copy.begin() + (k - 1), copy.end(), std::greater<float>());
    return copy[static_cast<std::size_t>(k - 1)];
}

}  // namespace

at::Tensor& top_k_top_p_filtering(at::Tensor& logits, int64_t top_k, double top_p, double filter_value) {
    if (logits.dim() != 1) {
        throw std::invalid_argument("top_k_top_p_filtering takes a one-dimensional logit vector, found " +
                                    std::to_string(logits.dim()) + " dimensions");
    }
    top_k = std::min(top_k, logits.size(0));
    if (top_k > 0) {
        // Ties with the k-th largest survive, so more than k may remain.
        const bool plain = logits.device().is_cpu() && logits.scalar_type() == at::kFloat && logits.is_contiguous();
        const std::optional<float> threshold =
            plain ? kth_largest(logits.data_ptr<float>(), logits.size(0), top_k) : std::nullopt;
        if (threshold) {
            float* v = logits.data_ptr<float>();
            const auto filler = static_cast<float>(filter_value);
            for (int64_t i = 0; i < logits.size(0); ++i) {
                if (v[i] < *threshold) v[i] = filler;
            }
        } else {
            const at::Tensor kth = std::get<0>(at::topk(logits, top_k)).select(0, top_k - 1);
            logits.masked_fill_(logits < kth, filter_value);
        }
    }
    if (top_p > 0.0) {
        const auto [sorted, order] = at::sort(logits, /*dim=*/0, /*descending=*/true);
        const at::Tensor cumulative = at::softmax(sorted, 0).cumsum(0);
        at::Tensor remove = cumulative > top_p;
        // Shift right: the token that carries the sum past top_p stays, and so
        // does the most probable one.
        remove = at::cat({at::zeros({1}, remove.options()), remove.narrow(0, 0, remove.size(0) - 1)});
        logits.index_fill_(0, order.masked_select(remove), filter_value);
    }
    return logits;
}

}  // namespace plumaris

#include "filtering.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <stdexcept>

namespace plumaris {

at::Tensor& top_k_top_p_filtering(at::Tensor& logits, int64_t top_k, double top_p, double filter_value) {
    if (logits.dim() != 1) {
        throw std::invalid_argument("top_k_top_p_filtering takes a one-dimensional logit vector, found " +
                                    std::to_string(logits.dim()) + " dimensions");
    }
    top_k = std::min(top_k, logits.size(0));
    if (top_k > 0) {
        // Ties with the k-th largest survive, so more than k may remain.
        const at::Tensor threshold = std::get<0>(at::topk(logits, top_k)).select(0, top_k - 1);
        logits.masked_fill_(logits < threshold, filter_value);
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

#include "multinomial_draw.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/DistributionsHelper.h>
#include <ATen/ops/multinomial.h>

#include <cmath>
#include <mutex>

namespace plumaris {
namespace {

// The probabilities multinomial accepts: none negative, infinite or NaN,
// and not all zero.
bool acceptable(const float* p, int64_t n) {
    bool positive = false;
    for (int64_t i = 0; i < n; ++i) {
        if (!(p[i] >= 0.0f) || std::isinf(p[i])) return false;
        positive = positive || p[i] > 0.0f;
    }
    return positive;
}

}  // namespace

int64_t draw_like_multinomial(const at::Tensor& probs, c10::optional<at::Generator> gen) {
    const bool plain = probs.dim() == 1 && probs.scalar_type() == at::kFloat && probs.device().is_cpu() &&
                       probs.is_contiguous() && probs.numel() > 0;
    if (!plain || !acceptable(probs.data_ptr<float>(), probs.numel())) {
        return at::multinomial(probs, 1, false, gen).item<int64_t>();
    }
    const float* p = probs.data_ptr<float>();
    const int64_t n = probs.numel();
    auto* generator = at::get_generator_or_default<at::CPUGeneratorImpl>(gen, at::detail::getDefaultCPUGenerator());
    std::lock_guard<std::mutex> lock(generator->mutex_);
    // As multinomial: q = Exp(1) as float from a double uniform (one
    // random64 each), the quotient p / q in float, and its first largest
    // value (a NaN counts as largest: 0 / 0 when u is exactly 0).
    at::uniform_real_distribution<double> uniform(0.0, 1.0);
    int64_t best = -1;
    float best_value = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        const double u = uniform(generator);
        float value = 0.0f;  // 0 / q for any q > 0
        if (p[i] != 0.0f || u == 0.0) {
            const auto q = static_cast<float>(at::transformation::exponential<double>(u, 1.0));
            value = p[i] / q;
        }
        if (best < 0 || (std::isnan(value) && !std::isnan(best_value)) ||
            (!std::isnan(best_value) && value > best_value)) {
            best = i;
            best_value = value;
        }
    }
    return best;
}

}  // namespace plumaris

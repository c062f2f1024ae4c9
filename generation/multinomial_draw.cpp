#include "multinomial_draw.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/DistributionsHelper.h>
#include <ATen/core/MT19937RNGEngine.h>
#include <ATen/ops/multinomial.h>

#include <cmath>
#include <cstdint>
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

// The generator's engine, stepped through its own state without tempering
// the outputs nobody reads: the same sequence as at::mt19937, whose state it
// takes and gives back. (Each id costs the generator two 32-bit outputs; at
// 21,128 ids, tempering and calling into the generator for every one took
// a visible share of a token's time.)
class Engine {
public:
    explicit Engine(const at::mt19937& engine) : d_(engine.data()) {}
    at::mt19937 engine() const {
        at::mt19937 e;
        e.set_data(d_);
        return e;
    }
    // The next output before tempering; tempering maps 0, and only 0, to 0.
    uint32_t raw() {
        if (--d_.left_ == 0) next_state();
        return d_.state_[d_.next_++];
    }
    // Steps over `n` outputs: the state is twisted only where raw() would.
    void skip(uint64_t n) {
        while (n > 0) {
            const uint64_t untwisted = static_cast<uint64_t>(d_.left_) - 1;  // raw() calls before the next twist
            if (n <= untwisted) {
                d_.left_ -= static_cast<int>(n);
                d_.next_ += static_cast<uint32_t>(n);
                return;
            }
            d_.left_ -= static_cast<int>(untwisted);
            d_.next_ += static_cast<uint32_t>(untwisted);
            n -= untwisted;
            raw();
            n -= 1;
        }
    }
    static uint32_t temper(uint32_t y) {
        y ^= (y >> 11);
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= (y >> 18);
        return y;
    }

private:
    static uint32_t twist(uint32_t u, uint32_t v) {
        return (((u & at::UMASK) | (v & at::LMASK)) >> 1) ^ (v & 1 ? at::MATRIX_A : 0);
    }
    void next_state() {
        uint32_t* p = d_.state_.data();
        constexpr int N = at::MERSENNE_STATE_N, M = at::MERSENNE_STATE_M;
        d_.left_ = N;
        d_.next_ = 0;
        for (int j = 0; j < N - M; ++j, ++p) *p = p[M] ^ twist(p[0], p[1]);
        for (int j = 0; j < M - 1; ++j, ++p) *p = p[M - N] ^ twist(p[0], p[1]);
        *p = p[M - N] ^ twist(p[0], d_.state_[0]);
    }
    at::mt19937_data_pod d_;
};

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
    // As multinomial: q = Exp(1) as float from a double uniform made of a
    // random64 (two outputs, the first the high word), the quotient p / q in
    // float, and its first largest value (a NaN counts as largest: 0 / 0
    // when u is exactly 0, which needs the low word 0).
    Engine engine(generator->engine());
    int64_t best = -1;
    float best_value = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t high = engine.raw(), low = engine.raw();
        float value = 0.0f;  // 0 / q for any q > 0
        if (p[i] != 0.0f || low == 0) {
            const uint64_t bits = (static_cast<uint64_t>(Engine::temper(high)) << 32) | Engine::temper(low);
            const double u = at::transformation::uniform_real<double>(bits, 0.0, 1.0);
            const auto q = static_cast<float>(at::transformation::exponential<double>(u, 1.0));
            value = p[i] / q;
        }
        if (best < 0 || (std::isnan(value) && !std::isnan(best_value)) ||
            (!std::isnan(best_value) && value > best_value)) {
            best = i;
            best_value = value;
        }
    }
    generator->set_engine(engine.engine());
    return best;
}

void advance_generator(c10::optional<at::Generator> gen, uint64_t outputs) {
    auto* generator = at::get_generator_or_default<at::CPUGeneratorImpl>(gen, at::detail::getDefaultCPUGenerator());
    std::lock_guard<std::mutex> lock(generator->mutex_);
    Engine engine(generator->engine());
    engine.skip(outputs);
    generator->set_engine(engine.engine());
}

at::Generator copy_generator(at::Generator& from) {
    at::Generator to = at::detail::createCPUGenerator();
    std::lock_guard<std::mutex> lock(from.mutex());
    to.set_state(from.get_state());
    return to;
}

}  // namespace plumaris

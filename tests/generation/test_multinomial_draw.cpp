#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "multinomial_draw.h"

namespace plumaris {
namespace {

// Probability vectors as the samplers make them, and the odd ones.
struct Case {
    std::string name;
    std::function<at::Tensor()> probs;
};

at::Tensor softmax_of_top_k(int64_t n, int64_t k, uint64_t seed) {
    at::Tensor logits = at::randn({n}, at::detail::createCPUGenerator(seed));
    const at::Tensor threshold = std::get<0>(at::topk(logits, k)).select(0, k - 1);
    logits.masked_fill_(logits < threshold, -std::numeric_limits<float>::infinity());
    return at::softmax(logits, 0);
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"vocabulary after top-8", [] { return softmax_of_top_k(21128, 8, 3); }},
        {"small vocabulary after top-3", [] { return softmax_of_top_k(40, 3, 4); }},
        {"every id possible", [] { return at::softmax(at::randn({5000}, at::detail::createCPUGenerator(5)), 0); }},
        {"one id certain", [] { return at::one_hot(at::tensor(int64_t{17}), 50).to(at::kFloat); }},
        {"first and last only",
         [] {
             at::Tensor p = at::zeros({1000});
             p[0] = 0.3f;
             p[999] = 0.7f;
             return p;
         }},
        {"unnormalised weights", [] { return at::arange(1, 65, at::kFloat); }},
        {"tiny and huge together",
         [] {
             at::Tensor p = at::full({300}, 1e-30f);
             p[150] = 1.0f;
             p[7] = 1e-38f;  // below the smallest normal float
             return p;
         }},
        {"a single id", [] { return at::ones({1}); }},
    };
    return table;
}

// Against the tensor library's own multinomial: the same id for every seed,
// and the generator left where multinomial leaves it.
TEST(MultinomialDraw, SameIdsAndGeneratorStateAsTheTensorLibrary) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const at::Tensor probs = c.probs();
        std::vector<int64_t> drawn, expected;
        for (uint64_t seed = 1; seed <= 150; ++seed) {
            at::Generator ours = at::detail::createCPUGenerator(seed);
            at::Generator theirs = at::detail::createCPUGenerator(seed);
            // Several draws in a row, as a sample draws one id a token.
            for (int k = 0; k < 3; ++k) {
                drawn.push_back(draw_like_multinomial(probs, ours));
                expected.push_back(at::multinomial(probs, 1, false, theirs).item<int64_t>());
            }
            ASSERT_EQ(ours.get<at::CPUGeneratorImpl>()->random64(), theirs.get<at::CPUGeneratorImpl>()->random64())
                << "seed " << seed;
        }
        EXPECT_EQ(drawn, expected);
        // Not one id over and over where no id is near certain: the draws
        // do depend on the seed.
        if (probs.max().item<float>() < 0.9f * probs.sum().item<float>()) {
            EXPECT_NE(std::count(drawn.begin(), drawn.end(), drawn[0]), static_cast<std::ptrdiff_t>(drawn.size()));
        }
    }
}

// Without a generator of its own, the draw takes the default one, as
// multinomial does.
TEST(MultinomialDraw, DefaultGeneratorAsTheTensorLibrary) {
    const at::Tensor probs = softmax_of_top_k(21128, 8, 9);
    at::Generator gen = at::detail::getDefaultCPUGenerator();  // a handle on the one default
    std::vector<int64_t> drawn, expected;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        gen.set_current_seed(seed);
        drawn.push_back(draw_like_multinomial(probs, c10::nullopt));
        gen.set_current_seed(seed);
        expected.push_back(at::multinomial(probs, 1, false).item<int64_t>());
    }
    EXPECT_EQ(drawn, expected);
}

// What multinomial refuses is refused the same way.
TEST(MultinomialDraw, RefusesWhatTheTensorLibraryRefuses) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> table = {
        {0.5f, nan, 0.5f}, {0.5f, -0.1f, 0.6f}, {0.0f, inf}, {0.0f, 0.0f, 0.0f}};
    for (const auto& values : table) {
        const at::Tensor probs = at::tensor(values);
        SCOPED_TRACE(probs);
        EXPECT_THROW(at::multinomial(probs, 1, false, at::detail::createCPUGenerator(1)), c10::Error);
        EXPECT_THROW(draw_like_multinomial(probs, at::detail::createCPUGenerator(1)), c10::Error);
    }
}

// Every path a draw takes moves the generator by outputs_per_draw, which
// advance_generator moves it by without drawing: the samples decoded
// together rely on it to start where they would one after another.
TEST(MultinomialDraw, EveryDrawTakesTheOutputsAdvanceSkips) {
    const std::vector<std::pair<std::string, std::function<int64_t(const at::Tensor&, at::Generator)>>> paths = {
        {"the draw", [](const at::Tensor& p, at::Generator g) { return draw_like_multinomial(p, g); }},
        {"the library's multinomial", [](const at::Tensor& p, at::Generator g) {
             return at::multinomial(p, 1, false, g).item<int64_t>();
         }},
        {"the draw's fallback for other layouts", [](const at::Tensor& p, at::Generator g) {
             return draw_like_multinomial(p.to(at::kDouble), g);
         }},
    };
    for (const Case& c : cases()) {
        const at::Tensor probs = c.probs();
        for (const auto& [name, draw] : paths) {
            for (uint64_t seed : {1u, 7u, 20261217u}) {
                at::Generator drawn = at::detail::createCPUGenerator(seed);
                at::Generator skipped = at::detail::createCPUGenerator(seed);
                for (int k = 0; k < 3; ++k) draw(probs, drawn);
                advance_generator(skipped, 3 * outputs_per_draw(probs.numel()));
                EXPECT_EQ(drawn.get<at::CPUGeneratorImpl>()->random(), skipped.get<at::CPUGeneratorImpl>()->random())
                    << c.name << ", " << name << ", seed " << seed;
            }
        }
    }
    // Long skips cross many twists of the engine's state, in pieces or at once.
    at::Generator stepped = at::detail::createCPUGenerator(5), jumped = at::detail::createCPUGenerator(5);
    for (int i = 0; i < 5000; ++i) stepped.get<at::CPUGeneratorImpl>()->random();
    advance_generator(jumped, 1);
    advance_generator(jumped, 623);
    advance_generator(jumped, 4376);
    EXPECT_EQ(stepped.get<at::CPUGeneratorImpl>()->random(), jumped.get<at::CPUGeneratorImpl>()->random());
}

}  // namespace
}  // namespace plumaris

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "quantize.h"
#include "sample_stream.h"
#include "sampling.h"
#include "tokenization_bert.h"

namespace plumaris {
namespace {
using testing::fixture;

class Samplers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model = load_language_model(fixture("models/tiny"), "cpu");
        tokenizer = std::make_shared<BertTokenizer>(fixture("models/tiny/vocab.txt"));
    }
    static std::vector<int64_t> prompt(std::size_t n) {
        std::vector<int64_t> ids;
        for (std::size_t i = 0; i < n; ++i) ids.push_back(5 + static_cast<int64_t>(i % 30));
        return ids;
    }
    // The logits the standard sampler must see for `sequence`: a full forward
    // over the last n_ctx - 1 ids, taken at the last position.
    static at::Tensor window_logits(const std::vector<int64_t>& sequence) {
        const std::size_t window = static_cast<std::size_t>(model->n_ctx() - 1);
        const std::size_t start = sequence.size() > window ? sequence.size() - window : 0;
        std::vector<int64_t> ids(sequence.begin() + static_cast<std::ptrdiff_t>(start), sequence.end());
        return model->forward(at::tensor(ids).view({1, -1}))[0][-1];
    }
    static std::vector<int> progress_of(int length) {
        std::vector<int> seen;
        SamplingControl control;
        control.progress = [&](int p) { seen.push_back(p); };
        sample_sequence(*model, prompt(3), length, model->n_ctx(), *tokenizer, 1.0, 8, 0.0, 1.0, "cpu", control);
        return seen;
    }
    static inline std::shared_ptr<GPT2LMHeadModel> model;
    static inline std::shared_ptr<BertTokenizer> tokenizer;
};

TEST_F(Samplers, ProgressValues) {
    EXPECT_TRUE(progress_of(0).empty());
    for (int length : {100, 200, 300}) {
        const std::vector<int> seen = progress_of(length);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(length));
        const int repeat = length / 100;
        for (int i = 0; i < length; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i / repeat) << length << " step " << i;
    }
}

TEST_F(Samplers, ResultStartsWithContextAndHasLengthNewIds) {
    SamplingControl control;
    const auto context = prompt(4);
    for (bool fast : {false, true}) {
        const auto out = generate(model->n_ctx(), *model, context, 6, *tokenizer, 1.0, 8, 0.0, 1.0, "cpu", fast, control);
        ASSERT_EQ(out.size(), context.size() + 6);
        EXPECT_TRUE(std::equal(context.begin(), context.end(), out.begin()));
    }
    EXPECT_EQ(sample_sequence(*model, context, 0, model->n_ctx(), *tokenizer, 1, 8, 0, 1, "cpu", control), context);
}

// The cached standard sampler draws the same ids as the plain one that
// re-reads the window at every step, before and after the window slides
// (the tiny model's window is 11 ids), with and without the prompt cache.
TEST_F(Samplers, CachedEqualsRereadingForm) {
    for (double penalty : {1.0, 1.3}) {
        SamplingControl plain;
        plain.reread_window = true;
        plain.random = make_random_source(7);
        const auto expected =
            sample_sequence(*model, prompt(6), 30, model->n_ctx(), *tokenizer, 0.8, 8, 0.9, penalty, "cpu", plain);
        SamplingControl cached;
        cached.prompt_cache = make_prompt_cache();
        for (int pass = 0; pass < 2; ++pass) {  // the second pass starts from the shared prompt cache
            cached.random = make_random_source(7);
            EXPECT_EQ(sample_sequence(*model, prompt(6), 30, model->n_ctx(), *tokenizer, 0.8, 8, 0.9, penalty, "cpu",
                                      cached),
                      expected)
                << "penalty " << penalty << " pass " << pass;
        }
    }
}

// With top-k 1 the draw is the most likely id other than "[UNK]", taken
// from the window of the last n_ctx - 1 ids, while the penalty covers every
// id of the sequence, including those that left the window.
TEST_F(Samplers, TopKOneTakesBestNonUnkWithPenaltyOnWholeSequence) {
    const int64_t unk = tokenizer->convert_tokens_to_ids("[UNK]");
    const double penalty = 4.0;
    const auto context = prompt(20);  // longer than the window from the first step
    SamplingControl control;
    const auto out = sample_sequence(*model, context, 8, model->n_ctx(), *tokenizer, 1.0, 1, 0.0, penalty, "cpu", control);
    bool penalty_outside_window_mattered = false;
    for (std::size_t n = context.size(); n < out.size(); ++n) {
        const std::vector<int64_t> before(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        at::Tensor whole = window_logits(before).clone();
        at::Tensor windowed = whole.clone();
        std::set<int64_t> all(before.begin(), before.end());
        std::set<int64_t> recent(before.end() - (model->n_ctx() - 1), before.end());
        for (int64_t id : all) whole[id] = whole[id] / penalty;
        for (int64_t id : recent) windowed[id] = windowed[id] / penalty;
        whole[unk] = -std::numeric_limits<float>::infinity();
        windowed[unk] = -std::numeric_limits<float>::infinity();
        EXPECT_EQ(out[n], whole.argmax().item<int64_t>()) << "step " << n - context.size();
        penalty_outside_window_mattered |= whole.argmax().item<int64_t>() != windowed.argmax().item<int64_t>();
    }
    EXPECT_TRUE(penalty_outside_window_mattered) << "the prompt does not tell the two penalty scopes apart";
}

TEST_F(Samplers, TopKOneNeverDrawsUnkEvenWhenMostLikely) {
    // A vocabulary whose "[UNK]" sits on the id the model likes best here.
    const std::vector<int64_t> context = {9, 10};
    const int64_t best = window_logits(context).argmax().item<int64_t>();
    std::string lines;
    for (int64_t i = 0; i < 40; ++i) lines += (i == best ? std::string("[UNK]") : "t" + std::to_string(i)) + "\n";
    testing::TempDir dir;
    const BertTokenizer unk_is_best(dir.write("vocab.txt", lines));
    SamplingControl control;
    const auto out = sample_sequence(*model, context, 1, model->n_ctx(), unk_is_best, 1.0, 1, 0.0, 1.0, "cpu", control);
    at::Tensor logits = window_logits(context).clone();
    logits[best] = -std::numeric_limits<float>::infinity();
    EXPECT_NE(out.back(), best);
    EXPECT_EQ(out.back(), logits.argmax().item<int64_t>());
}

TEST_F(Samplers, FastSamplerOneTokenPromptIsGreedyWithTopKOne) {
    SamplingControl control;
    const auto out = fast_sample_sequence(*model, {9}, 5, 1.0, 1, 0.0, "cpu", control);
    ASSERT_EQ(out.size(), 6u);
    for (std::size_t n = 1; n < out.size(); ++n) {
        const std::vector<int64_t> before(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(out[n], model->forward(at::tensor(before).view({1, -1}))[0][-1].argmax().item<int64_t>());
    }
}

// The cached sampler stops at the end of the context: a prompt of 5 in 12
// positions leaves room for 8 new tokens, the first 8 that a run of 8
// draws; a prompt that fills the context is refused, naming it.
TEST_F(Samplers, FastSamplerStopsAtTheEndOfTheContext) {
    SamplingControl control;
    control.random = make_random_source(4);
    const std::vector<int64_t> past = fast_sample_sequence(*model, prompt(5), 20, 1.0, 8, 0.0, "cpu", control);
    ASSERT_EQ(past.size(), 5u + 8u);
    control.random = make_random_source(4);
    EXPECT_EQ(fast_sample_sequence(*model, prompt(5), 8, 1.0, 8, 0.0, "cpu", control), past);
    EXPECT_EQ(cached_sampler_tokens(12, 12, 5), 1);
    try {
        fast_sample_sequence(*model, prompt(13), 4, 1.0, 8, 0.0, "cpu", control);
        ADD_FAILURE() << "a prompt of 13 tokens went into 12 positions";
    } catch (const GenerationError& e) {
        EXPECT_NE(std::string(e.what()).find("fill the model's context of 12 positions"), std::string::npos) << e.what();
    }
}

TEST_F(Samplers, EmptyContextAndStopFlag) {
    SamplingControl control;
    EXPECT_THROW(sample_sequence(*model, {}, 5, model->n_ctx(), *tokenizer, 1, 8, 0, 1, "cpu", control), GenerationError);
    EXPECT_THROW(fast_sample_sequence(*model, {}, 5, 1, 8, 0, "cpu", control), GenerationError);
    std::atomic<bool> stop{false};
    int steps = 0;
    control.stop = &stop;
    control.progress = [&](int) {
        if (++steps == 3) stop = true;
    };
    EXPECT_THROW(sample_sequence(*model, prompt(2), 50, model->n_ctx(), *tokenizer, 1, 8, 0, 1, "cpu", control),
                 GenerationStopped);
    EXPECT_EQ(steps, 3);  // stopped before the fourth token
}

TEST_F(Samplers, SameSeedSameSamples) {
    SamplingControl a, b;
    a.random = make_random_source(11);
    b.random = make_random_source(11);
    const auto first = sample_sequence(*model, prompt(3), 20, model->n_ctx(), *tokenizer, 1, 8, 0, 1, "cpu", a);
    EXPECT_EQ(sample_sequence(*model, prompt(3), 20, model->n_ctx(), *tokenizer, 1, 8, 0, 1, "cpu", b), first);
    EXPECT_NE(sample_sequence(*model, prompt(3), 20, model->n_ctx(), *tokenizer, 1, 8, 0, 1, "cpu", a), first);
}

// Samples decoded together are the samples decoded one after another with
// the same generator, id for id, and leave the generator where they would:
// every precision, both samplers, a prompt that fits and one that slides the
// standard sampler's window.
TEST(SamplesTogether, SameIdsAsOneAfterAnother) {
    testing::TempDir dir;
    quantize_q8_0(fixture("models/tiny"), dir / "q8");
    const std::pair<const char*, std::string> models[] = {{"F32", fixture("models/tiny")},
                                                          {"F16", fixture("models/tiny_f16")},
                                                          {"BF16", fixture("models/tiny_bf16")},
                                                          {"q8_0", dir / "q8"}};
    int cases = 0, differing = 0;
    for (const auto& [precision, directory] : models) {
        const auto model = load_language_model(directory, "cpu");
        const BertTokenizer tokenizer(directory + "/vocab.txt");
        for (const bool fast : {false, true}) {
            for (const std::size_t prompt_length : {1u, 3u, 9u}) {
                if (fast && prompt_length > 3) continue;  // the cached sampler cannot slide
                std::vector<int64_t> context;
                for (std::size_t i = 0; i < prompt_length; ++i) context.push_back(5 + static_cast<int64_t>(i % 30));
                const int length = fast ? 8 : 10;
                for (const double penalty : {1.0, 1.3}) {
                    SamplingControl apart, together;
                    apart.random = make_random_source(21);
                    together.random = make_random_source(21);
                    std::vector<std::vector<int64_t>> expected;
                    for (int k = 0; k < 3; ++k) {
                        expected.push_back(generate(model->n_ctx(), *model, context, length, tokenizer, 0.9, 8, 0.95,
                                                    penalty, "cpu", fast, apart));
                    }
                    const auto got = generate_together(3, *model, context, length, tokenizer,
                                                       SamplingSettings{0.9, 8, 0.95, penalty, fast}, "cpu", together);
                    const std::string what = std::string(precision) + (fast ? ", cached" : ", standard") +
                                             ", prompt of " + std::to_string(prompt_length) + ", penalty " +
                                             std::to_string(penalty);
                    EXPECT_EQ(got, expected) << what;
                    ++cases;
                    differing += expected[0] != expected[1] ? 1 : 0;
                    // The generator ends where the last sample left it.
                    EXPECT_EQ(generate(model->n_ctx(), *model, context, 4, tokenizer, 1, 8, 0, 1, "cpu", fast, apart),
                              generate(model->n_ctx(), *model, context, 4, tokenizer, 1, 8, 0, 1, "cpu", fast, together))
                        << what;
                }
            }
        }
    }
    EXPECT_GT(differing, cases / 2);  // the samples do differ: the copies of the generator are not one stream
}

// One table of settings, each decoded one sample after another (generate,
// the specified samplers) and all samples together (generate_together): the
// same ids, id for id, and the generator left in the same state. The rows
// cover the penalty on and off, top-k (1, a few, 0 and past the vocabulary),
// top-p, both samplers, a prompt that fits and one past the window, runs
// that slide the window on, and the re-reading form.
struct PathsCase {
    const char* name;
    SamplingSettings settings;
    std::size_t prompt;  // ids in the prompt (the tiny model's window holds 11)
    int length;
    bool reread = false;
    bool samples_differ = true;  // false where every draw is the likeliest token
};
class OneByOneAndTogether : public ::testing::TestWithParam<PathsCase> {};

TEST_P(OneByOneAndTogether, GiveTheSameIds) {
    const PathsCase& c = GetParam();
    const auto model = load_language_model(fixture("models/tiny"), "cpu");
    const BertTokenizer tokenizer(fixture("models/tiny/vocab.txt"));
    std::vector<int64_t> context;
    for (std::size_t i = 0; i < c.prompt; ++i) context.push_back(5 + static_cast<int64_t>((i * 7) % 30));
    const SamplingSettings& s = c.settings;
    SamplingControl apart, together;
    apart.random = make_random_source(5);
    together.random = make_random_source(5);
    apart.reread_window = together.reread_window = c.reread;
    apart.prompt_cache = make_prompt_cache();  // the run's shared prompt, as the one-by-one run passes it
    std::vector<std::vector<int64_t>> one_by_one;
    for (int k = 0; k < 3; ++k) {
        one_by_one.push_back(generate(model->n_ctx(), *model, context, c.length, tokenizer, s.temperature, s.top_k,
                                      s.top_p, s.repetition_penalty, "cpu", s.cached_sampler, apart));
    }
    const auto at_once = generate_together(3, *model, context, c.length, tokenizer, s, "cpu", together);
    EXPECT_EQ(at_once, one_by_one);
    const std::size_t drawn =
        s.cached_sampler ? static_cast<std::size_t>(cached_sampler_tokens(model->n_ctx(), c.prompt, c.length))
                         : static_cast<std::size_t>(c.length);
    for (const auto& ids : at_once) {
        ASSERT_EQ(ids.size(), c.prompt + drawn);
        EXPECT_TRUE(std::equal(context.begin(), context.end(), ids.begin()));
    }
    if (c.samples_differ) {
        EXPECT_NE(at_once[0], at_once[2]);
    }
    EXPECT_EQ(generate(model->n_ctx(), *model, context, 3, tokenizer, 1, 8, 0, 1, "cpu", false, apart),
              generate(model->n_ctx(), *model, context, 3, tokenizer, 1, 8, 0, 1, "cpu", false, together));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneByOneAndTogether,
    ::testing::Values(
        PathsCase{"standard_defaults_sliding_on", {}, 3, 16},
        PathsCase{"standard_penalty_top_p", {0.9, 0, 0.9, 1.3, false}, 3, 16},
        PathsCase{"standard_penalty_few", {1.2, 3, 0.0, 1.6, false}, 6, 12},
        PathsCase{"standard_greedy_sliding_prompt", {1.0, 1, 0.0, 1.4, false}, 14, 6, false, false},
        PathsCase{"standard_all_tokens_sliding_prompt", {1.5, 100, 0.95, 1.0, false}, 14, 8},
        PathsCase{"standard_rereading", {0.8, 8, 0.95, 1.2, false}, 4, 12, true},
        PathsCase{"cached_defaults", {1.0, 8, 0.0, 1.0, true}, 1, 8},
        PathsCase{"cached_top_p_to_the_context", {1.0, 0, 0.9, 1.0, true}, 3, 20},
        PathsCase{"cached_bold_last_room", {1.5, 3, 0.0, 1.0, true}, 10, 5},
        PathsCase{"cached_ignores_rereading", {1.0, 8, 0.0, 1.0, true}, 4, 6, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Streams in different states share one step (the server's slots): one
// extending its cache, one past the window, one re-reading a shorter window
// and one taking the prompt's logits. Each draws what it draws alone.
TEST(DecodeStep, StreamsInEveryStateDrawWhatEachDrawsAlone) {
    const auto model = load_language_model(fixture("models/tiny"), "cpu");
    const BertTokenizer tokenizer(fixture("models/tiny/vocab.txt"));
    const SamplingSettings settings{0.9, 8, 0.0, 1.3, false};
    struct Start {
        std::size_t prompt;
        bool reread;
        int skip;  // steps taken alone before the shared ones
    };
    const Start starts[] = {{3, false, 2}, {14, false, 0}, {4, true, 1}, {5, false, 0}, {2, true, 0}};
    const auto make = [&](const Start& start, uint64_t seed) {
        std::vector<int64_t> context;
        for (std::size_t i = 0; i < start.prompt; ++i) context.push_back(6 + static_cast<int64_t>((i * 5) % 30));
        PromptState prompt = feed_prompt(*model, context, settings, "cpu", model->new_cache(), 0, true);
        SampleStream stream(*model, tokenizer, prompt, settings, at::detail::createCPUGenerator(seed),
                            std::move(prompt.cache));
        stream.set_reread_window(start.reread);
        for (int i = 0; i < start.skip; ++i) decode_step(*model, {&stream}, "cpu");
        return stream;
    };
    std::vector<SampleStream> alone, shared;
    for (std::size_t k = 0; k < std::size(starts); ++k) {
        alone.push_back(make(starts[k], 40 + k));
        shared.push_back(make(starts[k], 40 + k));
    }
    std::vector<SampleStream*> all;
    for (auto& stream : shared) all.push_back(&stream);
    for (int step = 0; step < 9; ++step) {
        decode_step(*model, all, "cpu");
        for (auto& stream : alone) decode_step(*model, {&stream}, "cpu");
    }
    for (std::size_t k = 0; k < alone.size(); ++k) EXPECT_EQ(shared[k].ids(), alone[k].ids()) << "stream " << k;
}

}  // namespace
}  // namespace plumaris

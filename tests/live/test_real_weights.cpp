// GPT-2's real checkpoints against the figures of an independent float64
// reference (tests/fixtures/real_weights/golden.json, written by
// scripts/make_real_weight_fixture.py): the tokenizer of each model
// directory, every token's log-probability and 30 greedy ids, in float32 and
// in the 16-bit and q8_0 copies `plumaris-cli quantize` writes. The weights
// are not in the tree: the tests look for them under $PLUMARIS_LIVE_MODELS,
// else in the live hub tests' cache (distilbert_distilgpt2/,
// openai-community_gpt2/, as pulled from the hub), and skip, saying so, when
// they are not there.
#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "live_cache.h"
#include "gpt2_model.h"
#include "kv_cache.h"
#include "language_model.h"
#include "load_tokenizer.h"
#include "sampling.h"

namespace {
namespace fs = std::filesystem;
using plumaris::GPT2LMHeadModel;
using plumaris::Tokenizer;
using plumaris::testing::fixture;
using plumaris::testing::read_file;
using plumaris::testing::TempDir;

// Where the models are looked for: $PLUMARIS_LIVE_MODELS, else the cache
// the live hub tests pull into (live_cache.h).
fs::path live_models_root() {
    if (const char* dir = std::getenv("PLUMARIS_LIVE_MODELS"); dir != nullptr && *dir != '\0') return dir;
    return plumaris::testing::live_cache_root();
}

// The model directory `name` under live_models_root(), or why there is none.
std::string live_model(const std::string& name, std::string& why_not) {
    const fs::path root = live_models_root();
    const fs::path dir = root / name;
    bool any = false;
    for (const char* model : {"distilbert_distilgpt2", "openai-community_gpt2"}) {
        any |= fs::is_regular_file(root / model / "model.safetensors");
    }
    if (!any) {
        why_not = "No real GPT-2 weights under " + root.string() +
                  ": the live hub tests pull distilgpt2 there when the hub answers (or set PLUMARIS_LIVE_MODELS)";
        return {};
    }
    if (!fs::is_regular_file(dir / "model.safetensors")) {
        why_not = "No model at " + (dir / "model.safetensors").string() +
                  ": pull it there (or set PLUMARIS_LIVE_MODELS to a directory holding " + name +
                  "/) to run the tests on real weights";
        return {};
    }
    return dir.string();
}

#define REQUIRE_LIVE_MODEL(var, name)                \
    std::string why_not_##var;                       \
    const std::string var = live_model(name, why_not_##var); \
    if (var.empty()) GTEST_SKIP() << why_not_##var

const nlohmann::json& golden() {
    static const nlohmann::json g = nlohmann::json::parse(read_file(fixture("real_weights/golden.json")));
    return g;
}

// Runs plumaris-cli with `args` after the shell commands `before`; its
// output and errors into *out.
int run_cli(const std::string& args, std::string* out = nullptr, const std::string& before = "") {
    static int counter = 0;
    const fs::path log = fs::temp_directory_path() / ("plumaris-live-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter++));
    const int raw = std::system((before + PLUMARIS_CLI + " " + args + " >" + log.string() + " 2>&1").c_str());
    if (out != nullptr) *out = read_file(log.string());
    fs::remove(log);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The copies `plumaris-cli quantize` writes, made once per model and type
// for the whole program, in a directory removed when it ends.
std::string converted(const std::string& model_dir, const std::string& type) {
    if (type == "f32") return model_dir;
    static TempDir dir;
    static std::map<std::string, std::string> made;
    const std::string key = fs::path(model_dir).filename().string() + "_" + type;
    if (made.count(key) == 0) {
        std::string log;
        const int status = run_cli("quantize --model " + model_dir + " --out " + (dir / key) + " --type " + type, &log);
        if (status != 0) throw std::runtime_error("quantize --type " + type + " failed: " + log);
        made[key] = dir / key;
    }
    return made[key];
}

struct Loaded {
    std::unique_ptr<Tokenizer> tokenizer;
    std::shared_ptr<GPT2LMHeadModel> model;
};

Loaded load(const std::string& dir) {
    Loaded l;
    l.tokenizer = plumaris::load_tokenizer(dir);
    l.model = plumaris::load_language_model(dir, "cpu");
    plumaris::check_vocabulary_fits(*l.tokenizer, *l.model);
    return l;
}

// ---------------------------------------------------------------- tokenizer

class RealTokenizer : public ::testing::TestWithParam<std::string> {};

// Every text of the tokenizer table (English, code, whitespace runs,
// contractions, numbers, Chinese, emoji, <|endoftext|>) gives the reference
// ids with the model directory's own tokenizer files, read through
// vocab.json with merges.txt and, in a copy without them, through
// tokenizer.json; the ids decode to the text again.
TEST_P(RealTokenizer, GivesTheReferenceIds) {
    REQUIRE_LIVE_MODEL(dir, GetParam());
    // A pulled model holds vocab.json and merges.txt alone; a copy of the
    // hub's whole repository also has tokenizer.json.
    TempDir only_json;
    std::vector<std::string> sources = {dir};
    if (fs::is_regular_file(fs::path(dir) / "tokenizer.json")) {
        fs::create_symlink(fs::path(dir) / "tokenizer.json", only_json / "tokenizer.json");
        sources.push_back(only_json.path());
    }
    const auto cases = nlohmann::json::parse(read_file(fixture("gpt2_tokenizer/encodings.json")))["cases"];
    for (const std::string& source : sources) {
        const auto tokenizer = plumaris::load_tokenizer(source);
        ASSERT_EQ(tokenizer->kind(), plumaris::TokenizerKind::ByteLevelBpe) << source;
        for (const auto& c : cases) {
            const std::string text = c["text"];
            EXPECT_EQ(tokenizer->encode(text), c["ids"].get<std::vector<int64_t>>()) << source << ": " << c["name"];
            EXPECT_EQ(tokenizer->decode(c["ids"].get<std::vector<int64_t>>()), text) << source << ": " << c["name"];
        }
    }
    // The texts the golden figures were computed on, as the reference read them.
    const auto tokenizer = plumaris::load_tokenizer(dir);
    for (const auto& [model, entry] : golden()["models"].items()) {
        for (const auto& t : entry["texts"]) {
            EXPECT_EQ(tokenizer->encode(t["text"].get<std::string>()), t["ids"].get<std::vector<int64_t>>())
                << model << ": " << t["name"];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RealTokenizer,
                         ::testing::Values("distilbert_distilgpt2", "openai-community_gpt2",
                                           "openai-community_gpt2-medium"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// ---------------------------------------------------------------- weights

// How far a precision may lie from the float64 reference: float32 within
// 1e-3 nats on every token; the 16-bit copies and q8_0 by what their
// rounding of the weights (and q8_0's 8-bit key/value cache) costs, with
// room over the largest seen on these texts (docs/performance.md gives the
// measured figures): on any one token, and as the mean over all the texts'
// tokens, the log of the perplexity's ratio. A fault in a precision's
// kernels or layout costs nats on every token. Greedy ids must agree up to
// the first step at which the reference's two best logits lie closer than
// `greedy_gap`, about twice the largest error seen on one token: a choice
// that close may go either way under the precision's rounding, and all
// that follows it then differs.
struct Precision {
    std::string type;
    double token_tolerance;
    double mean_tolerance;
    double greedy_gap;
};

struct WeightsCase {
    std::string model;
    Precision precision;
};

std::string case_name(const ::testing::TestParamInfo<WeightsCase>& info) {
    std::string n = info.param.model + "_" + info.param.precision.type;
    for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

class RealWeights : public ::testing::TestWithParam<WeightsCase> {};

// Each token's log-probability after the ones before it, through the
// key/value cache as generation and `score` read a text.
TEST_P(RealWeights, LogProbabilitiesMatchTheReference) {
    REQUIRE_LIVE_MODEL(dir, GetParam().model);
    const Precision& p = GetParam().precision;
    const Loaded l = load(converted(dir, p.type));
    double all_sum = 0;
    int64_t all_tokens = 0;
    for (const auto& t : golden()["models"][GetParam().model]["texts"]) {
        const auto ids = t["ids"].get<std::vector<int64_t>>();
        const auto expected = t["logprobs"].get<std::vector<double>>();
        ASSERT_EQ(l.tokenizer->encode(t["text"].get<std::string>()), ids) << t["name"];
        const auto n = static_cast<int64_t>(ids.size());
        plumaris::KVCache cache = l.model->new_cache(n);
        const at::Tensor logits = l.model->forward(at::tensor(ids).view({1, -1}), &cache)[0];
        const at::Tensor logp = at::log_softmax(logits.to(at::kDouble), -1);
        double worst = 0, sum = 0;
        for (int64_t i = 1; i < n; ++i) {
            const double d = logp[i - 1][ids[i]].item<double>() - expected[i - 1];
            worst = std::max(worst, std::abs(d));
            sum += d;
        }
        all_sum += sum;
        all_tokens += n - 1;
        EXPECT_LE(worst, p.token_tolerance) << t["name"] << " (" << n << " tokens)";
        std::printf("%s %s %-12s largest %.2e nats/token, mean %+.2e\n", GetParam().model.c_str(), p.type.c_str(),
                    t["name"].get<std::string>().c_str(), worst, sum / static_cast<double>(n - 1));
    }
    const double mean = all_sum / static_cast<double>(all_tokens);
    EXPECT_LE(std::abs(mean), p.mean_tolerance) << all_tokens << " tokens";
    std::printf("%s %s all %ld tokens: mean %+.2e nats/token\n", GetParam().model.c_str(), p.type.c_str(),
                static_cast<long>(all_tokens), mean);
}

// 30 greedy ids from each prompt, by both samplers: the standard one, which
// re-reads its window through the batched forward, and the cached one,
// whose single-token steps run on the raw-buffer kernels.
TEST_P(RealWeights, GreedyIdsMatchTheReference) {
    REQUIRE_LIVE_MODEL(dir, GetParam().model);
    const Precision& p = GetParam().precision;
    const Loaded l = load(converted(dir, p.type));
    int prompts = 0;
    for (const auto& t : golden()["models"][GetParam().model]["texts"]) {
        if (!t.contains("greedy")) continue;
        ++prompts;
        const auto ids = t["ids"].get<std::vector<int64_t>>();
        const auto expected = t["greedy"].get<std::vector<int64_t>>();
        const auto gaps = t["greedy_gaps"].get<std::vector<double>>();
        std::size_t sure = 0;  // the steps whose choice no rounding of this precision changes
        while (sure < gaps.size() && gaps[sure] >= p.greedy_gap) ++sure;
        for (const bool cached : {false, true}) {
            plumaris::SamplingControl control;
            control.random = plumaris::make_random_source(1);
            const auto out = plumaris::generate(l.model->n_ctx(), *l.model, ids, 30, *l.tokenizer, 1.0, 1, 0.0, 1.0,
                                                "cpu", cached, control);
            ASSERT_EQ(out.size(), ids.size() + 30);
            const std::vector<int64_t> got(out.begin() + static_cast<std::ptrdiff_t>(ids.size()), out.end());
            EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(sure)),
                      std::vector<int64_t>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(sure)))
                << t["name"] << (cached ? ", cached sampler" : ", standard sampler") << ": the first " << sure
                << " ids";
            std::size_t same = 0;
            while (same < got.size() && got[same] == expected[same]) ++same;
            std::printf("%s %s %-8s %s sampler: %zu of 30 greedy ids the reference's (%zu asserted)\n",
                        GetParam().model.c_str(), p.type.c_str(), t["name"].get<std::string>().c_str(),
                        cached ? "cached  " : "standard", same, sure);
        }
    }
    EXPECT_EQ(prompts, 3);
}

// Each of the 30 greedy choices with the reference's ids before it (so that
// one close choice does not change all that follows): the model's best next
// id is the reference's wherever the reference's two best logits lie at
// least `greedy_gap` apart.
TEST_P(RealWeights, GreedyChoicesAlongTheReferencePath) {
    REQUIRE_LIVE_MODEL(dir, GetParam().model);
    const Precision& p = GetParam().precision;
    const Loaded l = load(converted(dir, p.type));
    int asserted = 0;
    for (const auto& t : golden()["models"][GetParam().model]["texts"]) {
        if (!t.contains("greedy")) continue;
        std::vector<int64_t> ids = t["ids"].get<std::vector<int64_t>>();
        const auto n = static_cast<int64_t>(ids.size());
        const auto expected = t["greedy"].get<std::vector<int64_t>>();
        const auto gaps = t["greedy_gaps"].get<std::vector<double>>();
        ids.insert(ids.end(), expected.begin(), expected.end() - 1);
        plumaris::KVCache cache = l.model->new_cache(static_cast<int64_t>(ids.size()));
        const at::Tensor best = l.model->forward(at::tensor(ids).view({1, -1}), &cache)[0].argmax(-1);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            if (gaps[k] < p.greedy_gap) continue;
            ++asserted;
            EXPECT_EQ(best[n - 1 + static_cast<int64_t>(k)].item<int64_t>(), expected[k])
                << t["name"] << ": step " << k << ", the reference's gap " << gaps[k];
        }
    }
    std::printf("%s %s: %d of 90 choices asserted\n", GetParam().model.c_str(), p.type.c_str(), asserted);
    EXPECT_GT(asserted, 0);
}

// Largest seen on distilgpt2 and gpt2 (298 tokens each), on one token and
// as the mean: f32 1.1e-4 and 1.3e-6; f16 0.023 and 7.5e-4; bf16 0.48 and
// 2.6e-3; q8_0 0.98 and 0.025.
const Precision kF32{"f32", 1e-3, 1e-4, 1e-3};
const Precision kF16{"f16", 0.1, 0.005, 0.05};
const Precision kBF16{"bf16", 1.0, 0.03, 1.0};
const Precision kQ8{"q8_0", 2.0, 0.1, 2.0};

INSTANTIATE_TEST_SUITE_P(Models, RealWeights,
                         ::testing::Values(WeightsCase{"distilbert_distilgpt2", kF32},
                                           WeightsCase{"distilbert_distilgpt2", kF16},
                                           WeightsCase{"distilbert_distilgpt2", kBF16},
                                           WeightsCase{"distilbert_distilgpt2", kQ8},
                                           WeightsCase{"openai-community_gpt2", kF32},
                                           WeightsCase{"openai-community_gpt2", kF16},
                                           WeightsCase{"openai-community_gpt2", kBF16},
                                           WeightsCase{"openai-community_gpt2", kQ8}),
                         case_name);

// ---------------------------------------------------------------- commands

class RealCommands : public ::testing::TestWithParam<std::string> {};

// What a user runs: `score` gives the reference's total log-probability and
// `generate --top-k 1` prints the prompt and the reference's greedy text.
TEST_P(RealCommands, ScoreAndGenerateGiveTheReference) {
    REQUIRE_LIVE_MODEL(dir, GetParam());
    const auto tokenizer = plumaris::load_tokenizer(dir);
    for (const auto& t : golden()["models"][GetParam()]["texts"]) {
        if (!t.contains("greedy")) continue;
        const std::string text = t["text"];
        TempDir files;
        // The text through a shell variable, its line ends kept.
        const std::string text_var = "t=\"$(cat " + files.write("text", text) + "; printf x)\"; t=\"${t%x}\"; ";
        std::string out;
        ASSERT_EQ(run_cli("score --model " + dir + " --text \"$t\"", &out, text_var), 0) << out;
        double expected = 0;
        for (double v : t["logprobs"]) expected += v;
        const auto score = nlohmann::json::parse(out);
        EXPECT_EQ(score["tokens"].get<std::size_t>(), t["ids"].size()) << t["name"];
        EXPECT_NEAR(score["logprob"].get<double>(), expected, 1e-3 * static_cast<double>(t["ids"].size()))
            << t["name"];

        ASSERT_EQ(run_cli("generate --model " + dir + " --prompt \"$t\" --length 30 --top-k 1 --samples 1 --seed 1",
                          &out, text_var),
                  0)
            << out;
        const std::string continuation = tokenizer->decode(t["greedy"].get<std::vector<int64_t>>());
        EXPECT_NE(out.find(text + continuation), std::string::npos) << t["name"] << ":\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RealCommands, ::testing::Values("distilbert_distilgpt2", "openai-community_gpt2"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

}  // namespace

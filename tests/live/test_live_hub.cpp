// The real model hub, end to end: pull distilbert/distilgpt2 (the smallest
// GPT-2 it serves) into a cache that later runs reuse, then describe,
// tokenize, score and generate with it. Every test skips, saying why, when
// the hub does not answer (no network, a refusal, a timeout) and no earlier
// run left the model in the cache.
//
// The cache: $PLUMARIS_LIVE_CACHE, else $XDG_CACHE_HOME/plumaris/live-tests,
// else ~/.cache/plumaris/live-tests. $PLUMARIS_LIVE_CLI runs another
// plumaris-cli than the build's (an installed one).
#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "live_cache.h"
#include "gpt2_model.h"
#include "hub_api.h"
#include "hub_error.h"
#include "language_model.h"
#include "load_tokenizer.h"
#include "sha256.h"
#include "source_record.h"
#include "variant_info.h"

namespace plumaris {
namespace {

namespace fs = std::filesystem;

const std::string kRepo = "distilbert/distilgpt2";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

fs::path cache_root() { return plumaris::testing::live_cache_root(); }

std::string model_dir() { return (cache_root() / "distilbert_distilgpt2").string(); }

struct Outcome {
    int status = -1;
    std::string out, err;
};

// plumaris-cli with `args` (quoted by the caller), in this environment: the
// build's, or the one $PLUMARIS_LIVE_CLI names (an installed one).
Outcome run_cli(const std::string& args) {
    testing::TempDir scratch;
    const std::string out = scratch / "out", err = scratch / "err";
    const std::string cli = env("PLUMARIS_LIVE_CLI").empty() ? std::string(PLUMARIS_CLI) : env("PLUMARIS_LIVE_CLI");
    const int status = std::system((cli + " " + args + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(out), testing::read_file(err)};
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Why the hub cannot be used now, or empty when it answers for kRepo.
std::string hub_unavailable() {
    hub::HubApi api(hub::HubSettings::from_environment());
    api.set_stall_seconds(30);
    api.set_deadline_seconds(60);
    try {
        api.revision(kRepo, "main");
        return "";
    } catch (const hub::HubUnreachable& e) {
        return std::string("the hub does not answer: ") + e.what();
    } catch (const hub::DownloadStalled& e) {
        return std::string("the hub does not answer in time: ") + e.what();
    } catch (const hub::HubRefusal& e) {
        return std::string("the hub refuses ") + kRepo + ": " + e.what();
    } catch (const hub::HubError& e) {  // 5xx, 429: the hub's trouble, not the client's
        return std::string("the hub does not serve ") + kRepo + " now: " + e.what();
    }
}

bool model_in_cache() {
    std::error_code ec;
    return fs::is_regular_file(fs::path(model_dir()) / "source.json", ec) &&
           fs::is_regular_file(fs::path(model_dir()) / "model.safetensors", ec);
}

TEST(LiveHub, PullsDistilgpt2VerifiedIntoTheCache) {
    if (const auto why = hub_unavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(cache_root());
    const Outcome pulled = run_cli("pull " + kRepo + " --out " + quoted(model_dir()));
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_TRUE(pulled.err.find("Installed " + kRepo) != std::string::npos ||
                pulled.err.find("Up to date") != std::string::npos)
        << pulled.err;

    // What is installed: the files a byte-level BPE model needs, and the
    // record of where they came from, with the digests of what is there.
    const auto record = hub::SourceRecord::read(model_dir());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->repository, kRepo);
    EXPECT_EQ(record->commit.size(), 40u);
    std::vector<std::string> names;
    for (const auto& f : record->files) {
        names.push_back(f.name);
        EXPECT_EQ(f.sha256, sha256_of_file(model_dir() + "/" + f.name)) << f.name;
        EXPECT_EQ(f.size, static_cast<int64_t>(fs::file_size(model_dir() + "/" + f.name))) << f.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "vocab.json", "merges.txt", "model.safetensors"}));

    // The weights are what the hub's own list names (LFS's SHA-256), the small
    // files their git blob ids.
    const hub::HubApi api(hub::HubSettings::from_environment());
    const auto listed = api.listing(kRepo, record->commit);
    int checked = 0;
    for (const auto& entry : listed) {
        const std::string path = model_dir() + "/" + entry.name;
        if (!fs::exists(path)) continue;
        ++checked;
        if (!entry.sha256.empty()) {
            EXPECT_EQ(sha256_of_file(path), entry.sha256) << entry.name;
        } else {
            EXPECT_EQ(git_blob_id_of_file(path), entry.git_blob) << entry.name;
        }
    }
    if (!listed.empty()) {
        EXPECT_EQ(checked, 4);
    }

    // Again: nothing to download.
    const Outcome again = run_cli("pull " + kRepo + " --out " + quoted(model_dir()));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("Up to date"), std::string::npos) << again.err;
}

TEST(LiveHub, ARepositoryItDoesNotServeIsRefusedAndLeavesNothing) {
    if (const auto why = hub_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::TempDir dir;
    const std::string repo = "plumaris-tests/no-such-model";
    const Outcome r = run_cli("pull " + repo + " --out " + quoted(dir / "model"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(repo), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Pull another repository, or put a model folder of your own"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path())) << r.err;
}

class LiveModel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!model_in_cache()) {
            const auto why = hub_unavailable();
            GTEST_SKIP() << "no pulled " << kRepo << " in " << model_dir() << " (LiveHub pulls it), and "
                         << (why.empty() ? "the pull did not run before this test" : why);
        }
    }
};

TEST_F(LiveModel, IsDescribedAsAGpt2WithByteLevelBpe) {
    const VariantInfo info = describe_model_directory(model_dir());
    ASSERT_TRUE(info.present) << info.missing;
    EXPECT_EQ(info.family, "GPT-2");
    EXPECT_EQ(info.layers, 6);
    EXPECT_EQ(info.width, 768);
    EXPECT_EQ(info.parameters, 81'912'576);  // tied embedding and head
    EXPECT_EQ(info.tokenizer, "byte-level BPE");
    EXPECT_EQ(info.vocabulary, 50257);
    EXPECT_EQ(info.source.rfind(kRepo + "@", 0), 0u) << info.source;
}

// GPT-2's ids for a few texts, as its own vocabulary numbers them.
TEST_F(LiveModel, TokenizesAsGpt2Does) {
    const auto tokenizer = load_tokenizer(model_dir());
    EXPECT_EQ(tokenizer->encode("Hello world"), (std::vector<int64_t>{15496, 995}));
    EXPECT_EQ(tokenizer->encode("<|endoftext|>"), (std::vector<int64_t>{50256}));
    const std::string mixed = "It's 2027 — 你好 🙂\n\n  x";
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(mixed)), mixed);

    const Outcome r = run_cli("tokenize --vocab " + quoted(model_dir()) + " --text 'Hello world'");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json.at("ids").get<std::vector<int64_t>>(), (std::vector<int64_t>{15496, 995}));
}

// The log-probability of `text` under the model, computed here from the
// tokenizer and a plain forward, and its token count.
std::pair<double, int64_t> library_logprob(const std::string& text) {
    const auto tokenizer = load_tokenizer(model_dir());
    const auto model = load_language_model(model_dir(), "cpu");
    const auto ids = tokenizer->encode(text);
    const at::Tensor input = at::tensor(ids).view({1, -1});
    const at::Tensor logp = at::log_softmax(model->forward(input)[0].to(at::kDouble), -1);
    const auto n = static_cast<int64_t>(ids.size());
    return {logp.narrow(0, 0, n - 1).gather(1, input[0].narrow(0, 1, n - 1).unsqueeze(1)).sum().item<double>(), n};
}

double perplexity(const std::pair<double, int64_t>& scored) {
    return std::exp(-scored.first / static_cast<double>(scored.second - 1));
}

TEST_F(LiveModel, ScoresEnglishProseAsLikelierThanItsWordsShuffled) {
    const std::string prose = "The quick brown fox jumps over the lazy dog. It was a bright cold day in April.";
    const std::string shuffled = "dog lazy April over. bright fox The a was quick day jumps in It cold the brown";
    // A model reading the right ids finds prose far likelier than noise
    // (distilgpt2 in float32: 197 and 7204); wrong ids give both a
    // perplexity near the vocabulary's size (50257).
    const auto prose_scored = library_logprob(prose);
    EXPECT_LT(perplexity(prose_scored), 500.0);
    EXPECT_GT(perplexity(library_logprob(shuffled)), 8 * perplexity(prose_scored));

    const Outcome r = run_cli("score --model " + quoted(model_dir()) + " --text " + quoted(prose));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto scored = nlohmann::json::parse(r.out);
    EXPECT_EQ(scored.at("tokens").get<int64_t>(), prose_scored.second);
    EXPECT_NEAR(scored.at("logprob").get<double>(), prose_scored.first, 1e-3);
}

TEST_F(LiveModel, GeneratesTheGreedyContinuation) {
    const std::string prompt = "The capital of France is";
    const Outcome r = run_cli("generate --model " + quoted(model_dir()) + " --prompt " + quoted(prompt) +
                              " --length 8 --samples 1 --top-k 1 --repetition-penalty 1 --seed 1");
    ASSERT_EQ(r.status, 0) << r.err;
    // The same 8 tokens, chosen here by the largest logit.
    const auto tokenizer = load_tokenizer(model_dir());
    const auto model = load_language_model(model_dir(), "cpu");
    auto ids = tokenizer->encode(prompt);
    const std::size_t prompt_length = ids.size();
    for (int i = 0; i < 8; ++i) {
        const at::Tensor logits = model->forward(at::tensor(ids).view({1, -1}))[0][-1];
        ids.push_back(logits.argmax().item<int64_t>());
    }
    const std::string continuation =
        tokenizer->decode(std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(prompt_length), ids.end()));
    const std::string banner = std::string(40, '=') + " SAMPLE 1 " + std::string(40, '=') + "\n\n";
    EXPECT_EQ(r.out.rfind(banner + prompt, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(prompt + continuation), std::string::npos) << r.out << "\nexpected: " << continuation;
}

}  // namespace
}  // namespace plumaris

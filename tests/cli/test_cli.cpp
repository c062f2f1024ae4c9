// plumaris-cli as a user runs it.
#include <ATen/ATen.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "fixtures.h"

namespace {
using plumaris::testing::fixture;
using plumaris::testing::read_file;
using plumaris::testing::TempDir;

// Result of one CLI run. status is the exit code, or -1 when the command did not exit normally;
// out and err hold the raw bytes of the two streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(const std::string& args, const std::string& input = "", const std::string& environment = "",
            const std::string& program = PLUMARIS_CLI) {
    TempDir dir;
    const std::string in = dir.write("in", input);
    const std::string command = (environment.empty() ? "" : "env " + environment + " ") + program + " " + args + " <" + in + " >" + (dir / "out") + " 2>" + (dir / "err");
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

const std::string kTiny = fixture("models/tiny");
const std::string kDemo = fixture("../../assets/models/model");  // a context of 256 positions

TEST(Cli, TokenizeText) {
    const Outcome r = run("tokenize --vocab " + kTiny + "/vocab.txt --text 'Hello 星辰x'");
    // ASSERT stops at a failed run and prints its error stream, before the output is compared.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ids\":[25,9,10,1],\"tokens\":[\"hello\",\"星\",\"辰\",\"[UNK]\"]}\n");
}

TEST(Cli, TokenizeStandardInputLineByLine) {
    const Outcome r = run("tokenize --vocab " + kTiny + "/vocab.txt", "天地\n\n你好");  // last line without a line end
    ASSERT_EQ(r.status, 0) << r.err;
    // The blank line still gets a record with empty arrays, so output records match input lines
    // one for one.
    EXPECT_EQ(r.out,
              "{\"ids\":[18,19],\"tokens\":[\"天\",\"地\"]}\n{\"ids\":[],\"tokens\":[]}\n"
              "{\"ids\":[21,22],\"tokens\":[\"你\",\"好\"]}\n");
}

TEST(Cli, TokenizeErrors) {
    Outcome r = run("tokenize --vocab " + kTiny + "/vocab.txt", "ok\n\xff\xfe\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("line 2 is not valid UTF-8"), std::string::npos) << r.err;
    r = run("tokenize --vocab /nonexistent/vocab.txt --text x");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Can't find a vocabulary file at path '/nonexistent/vocab.txt'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nGive --vocab a vocab.txt file, a model directory that holds one"), std::string::npos) << r.err;
}

// The score equals the one computed from the independent reference logits.
TEST(Cli, ScoreMatchesReference) {
    const Outcome r = run("score --model " + kTiny + " --text 星辰中我们再次哭泣");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = nlohmann::json::parse(r.out);
    const auto golden = nlohmann::json::parse(read_file(fixture("models/golden_logits.json")))["sequences"][0];
    const auto ids = golden["ids"].get<std::vector<int64_t>>();
    double expected = 0;
    // The logits at position i - 1 score token i, so the first token gets no score and nine ids
    // give eight terms.
    for (std::size_t i = 1; i < ids.size(); ++i) {
        const auto row = golden["logits"][i - 1].get<std::vector<double>>();
        double max = row[0], sum = 0;
        for (double v : row) max = std::max(max, v);
        // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow; a
        // row of 1000 and 1000 sums to 2.
        for (double v : row) sum += std::exp(v - max);
        expected += row[static_cast<std::size_t>(ids[i])] - max - std::log(sum);
    }
    EXPECT_EQ(got["tokens"], 9);
    EXPECT_NEAR(got["logprob"].get<double>(), expected, 1e-3);
    // Perplexity is the exponential of the negated mean over the eight scored tokens, with a
    // tolerance relative to its size.
    EXPECT_NEAR(got["perplexity"].get<double>(), std::exp(-expected / 8), std::exp(-expected / 8) * 1e-5);
}

TEST(Cli, ScoreNeedsTwoTokens) {
    const Outcome r = run("score --model " + kTiny + " --text 天");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("between 2 and 12"), std::string::npos) << r.err;
}

TEST(Cli, GenerateWritesTheRunAndRepeatsWithASeed) {
    const std::string args = "generate --model " + kTiny + " --prompt 天地 --length 5 --samples 2 --seed 9";
    const Outcome a = run(args);
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string rule(40, '=');
    // rfind from position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(a.out.rfind(rule + " SAMPLE 1 " + rule + "\n\n天地", 0), 0u) << a.out;
    EXPECT_NE(a.out.find(rule + " SAMPLE 2 " + rule + "\n\n天地"), std::string::npos) << a.out;
    // The last 81 bytes are the 80-character closing rule and its line end.
    EXPECT_EQ(a.out.substr(a.out.size() - 81), std::string(80, '=') + "\n");
    EXPECT_EQ(run(args).out, a.out);
}

TEST(Cli, GenerateRefusesBadRequests) {
    for (const char* args : {"--prompt '' ", "--length 0 ", "--prompt ' ' ", "--samples 0 "}) {
        const Outcome r = run("generate --model " + kTiny + " " + args);
        EXPECT_NE(r.status, 0) << args;
        EXPECT_FALSE(r.err.empty()) << args;
        EXPECT_TRUE(r.out.empty()) << args;
    }
    const Outcome r = run("generate --model /nonexistent");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("/nonexistent"), std::string::npos) << r.err;
}

// One thread setting: --threads, else PLUMARIS_THREADS, reaches the
// compute (bench reports the count in use); counts out of bounds are
// refused, saying what is allowed.
struct ThreadsCase {
    const char* name;
    std::string environment;
    std::string flags;
    int threads;  // 0: refused
};
class Threads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(Threads, TheSettingReachesTheCompute) {
    const ThreadsCase& c = GetParam();
    const Outcome r = run("bench --model " + fixture("../../assets/models/model") + " --prompt 天地 --length 4 --rounds 1 --samples 1 " + c.flags,
                          "", c.environment);
    if (c.threads == 0) {
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.err.find("256"), std::string::npos) << r.err;
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("compute threads: +" + std::to_string(c.threads) + "\n")))
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Threads,
    ::testing::Values(ThreadsCase{"flag", "", "--threads 3", 3}, ThreadsCase{"environment", "PLUMARIS_THREADS=4", "", 4},
                      ThreadsCase{"flag_over_environment", "PLUMARIS_THREADS=4", "--threads 1", 1},
                      ThreadsCase{"negative", "", "--threads -1", 0}, ThreadsCase{"huge", "", "--threads 100000", 0},
                      ThreadsCase{"environment_not_a_number", "PLUMARIS_THREADS=two", "", 0},
                      ThreadsCase{"environment_zero", "PLUMARIS_THREADS=0", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct QuantizeCase {
    const char* type;
    bool cache_changes_score;  // the copy's key/value cache is 8-bit
};

class CliQuantize : public ::testing::TestWithParam<QuantizeCase> {};

// `quantize --type` writes a copy in that precision that every command
// loads; `score` reads through the key/value cache as generation does, and
// with --no-cache without it, which differs only where the cache is 8-bit.
TEST_P(CliQuantize, WritesACopyThatScoresCloseToTheModel) {
    TempDir dir;
    const std::string copy = dir / "copy";
    const Outcome made = run("quantize --model " + kTiny + " --out " + copy + " --type " + GetParam().type);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.rfind("wrote " + copy + " (", 0), 0u) << made.out;
    const std::string text = " --text 星辰中我们再次哭泣";
    const Outcome base = run("score --model " + kTiny + text);
    const Outcome cached = run("score --model " + copy + text);
    const Outcome uncached = run("score --model " + copy + text + " --no-cache");
    ASSERT_EQ(cached.status, 0) << cached.err;
    ASSERT_EQ(uncached.status, 0) << uncached.err;
    const double expected = nlohmann::json::parse(base.out)["logprob"].get<double>();
    const double with_cache = nlohmann::json::parse(cached.out)["logprob"].get<double>();
    const double without = nlohmann::json::parse(uncached.out)["logprob"].get<double>();
    EXPECT_NE(with_cache, expected);  // rounded
    EXPECT_NEAR(with_cache, expected, 0.05 * std::abs(expected));
    EXPECT_EQ(std::abs(with_cache - without) > 1e-9, GetParam().cache_changes_score) << with_cache << " " << without;
    EXPECT_TRUE(std::filesystem::exists(copy + "/vocab.txt"));
}

INSTANTIATE_TEST_SUITE_P(Types, CliQuantize,
                         ::testing::Values(QuantizeCase{"f16", false}, QuantizeCase{"bf16", false},
                                           QuantizeCase{"q8_0", true}),
                         [](const auto& info) { return std::string(info.param.type); });

TEST(Cli, QuantizeRefusesAnUnknownType) {
    TempDir dir;
    const Outcome r = run("quantize --model " + kTiny + " --out " + (dir / "q4") + " --type q4_0");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("q4_0 not in {q8_0,f16,bf16}"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "q4"));
}

// A seed gives the same samples at every thread count, in every precision,
// with both samplers.
TEST(Cli, TheSamplesForASeedDoNotDependOnTheThreads) {
    TempDir dir;
    const std::string q8 = dir / "tiny_q8";
    ASSERT_EQ(run("quantize --model " + kTiny + " --out " + q8).status, 0);
    for (const std::string& model : {kTiny, fixture("models/tiny_f16"), fixture("models/tiny_bf16"), q8}) {
        for (const std::string sampler : {"", "--fast "}) {
            const std::string args = "generate --model " + model + " --prompt 天地 --length 9 --samples 4 --seed 5 " + sampler;
            const Outcome one = run(args + "--threads 1");
            ASSERT_EQ(one.status, 0) << one.err;
            for (const int threads : {2, 3, 5}) {
                EXPECT_EQ(run(args + "--threads " + std::to_string(threads)).out, one.out) << model << " " << sampler << threads;
            }
        }
    }
}

// A copy of the tiny model whose `tensor` holds NaN at its first element,
// written into the file's bytes (float32 little-endian).
std::string model_with_nan(const TempDir& dir, const std::string& tensor) {
    const std::string copy = dir / "nan";
    std::filesystem::copy(kTiny, copy);
    std::string bytes = read_file(copy + "/model.safetensors");
    uint64_t header_size = 0;
    for (int i = 7; i >= 0; --i) header_size = header_size << 8 | static_cast<uint8_t>(bytes[static_cast<std::size_t>(i)]);
    const auto header = nlohmann::json::parse(bytes.substr(8, header_size));
    const std::size_t at = 8 + header_size + header.at(tensor).at("data_offsets")[0].get<std::size_t>();
    const char nan[4] = {0x00, 0x00, static_cast<char>(0xc0), 0x7f};
    bytes.replace(at, 4, nan, 4);
    dir.write("nan/model.safetensors", bytes);
    return copy;
}

// A copy of the tiny model whose vocabulary has lost `count` lines after its
// five special tokens.
std::string model_with_lost_lines(const TempDir& dir, int count) {
    const std::string copy = dir / "short";
    std::filesystem::copy(kTiny, copy);
    const std::string vocab = read_file(copy + "/vocab.txt");
    std::string kept;
    std::size_t begin = 0;
    for (int i = 0; begin < vocab.size(); ++i) {
        const std::size_t end = vocab.find('\n', begin) + 1;
        if (i < 5 || i >= 5 + count) kept += vocab.substr(begin, end - begin);
        begin = end;
    }
    dir.write("short/vocab.txt", kept);
    return copy;
}

// Models that would run wrong end every command that loads them with a
// message naming the files, not with null figures, nonsense or the tensor
// library's frames: NaN weights, and a vocabulary that lost lines (the tiny
// model pads its 36 tokens to 40 embeddings; 32 lines padded would be 32).
TEST(Cli, ModelsThatWouldRunWrongAreRefusedByFile) {
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&)> make;
        std::string message;  // after the model directory
    };
    const Case cases[] = {
        {"NaN weights", [](const TempDir& d) { return model_with_nan(d, "transformer.h.0.ln_1.weight"); },
         "/model.safetensors: the tensor 'transformer.h.0.ln_1.weight' holds NaN at [0]"},
        {"lost vocabulary lines", [](const TempDir& d) { return model_with_lost_lines(d, 4); },
         "/vocab.txt' has 32 lines, but the model '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string model = c.make(dir);
        for (const std::string& args : {"score --model " + model + " --text 星辰中我们", "generate --model " + model +
                                            " --prompt 天地 --length 5 --seed 1"}) {
            const Outcome r = run(args);
            EXPECT_EQ(r.status, 1) << args;
            EXPECT_NE(r.err.find(model + c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Exception raised from"), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

// The cached sampler stops at the end of the model's context and keeps
// every sample, saying so: the samples are those of the longest length
// that fits.
TEST(Cli, TheCachedSamplerStopsAtTheEndOfTheContextKeepingItsSamples) {
    const std::string demo = fixture("../../assets/models/model");  // 256 positions; the prompt is 9 tokens
    const std::string args = "generate --model " + demo + " --fast --samples 2 --seed 3 --length ";
    const Outcome fits = run(args + "248");
    ASSERT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.err.find("stops after"), std::string::npos) << fits.err;
    EXPECT_NE(fits.out.find(" SAMPLE 2 "), std::string::npos);
    // One token past the room, and far past the context; --sampler cached is --fast.
    for (const std::string length : {"249", "300", "500"}) {
        for (const std::string sampler : {"--fast", "--sampler cached"}) {
            const std::string past_args = "generate --model " + demo + " " + sampler + " --samples 2 --seed 3 --length ";
            const Outcome past = run(past_args + length);
            ASSERT_EQ(past.status, 0) << length << " " << sampler << ": " << past.err;
            EXPECT_NE(past.err.find("stops after 248 of the " + length + " new tokens"), std::string::npos) << past.err;
            EXPECT_EQ(past.out, fits.out) << length << " " << sampler;
        }
    }
}

// A crafted pytorch_model.bin whose tensor lies outside its storage
// (tests/fixtures/crafted_pickles) is refused with the file and the tensor
// named, rather than read through a pointer outside the file.
TEST(Cli, CraftedWeightsAreRefusedByName) {
    for (const std::string crafted : {"offset_overflows", "offset_wraps_before_storage"}) {
        TempDir model;
        for (const char* file : {"config.json", "vocab.txt"}) model.write(file, read_file(kTiny + "/" + file));
        model.write("pytorch_model.bin", read_file(fixture("crafted_pickles/" + crafted + ".bin")));
        const Outcome r = run("score --model " + model.path() + " --text 星辰中我们");
        EXPECT_EQ(r.status, 1) << crafted << ": " << r.err;
        EXPECT_NE(r.err.find(model / "pytorch_model.bin"), std::string::npos) << crafted << ": " << r.err;
        EXPECT_NE(r.err.find("tensor 'transformer.h.0.ln_1.bias'"), std::string::npos) << crafted << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << crafted;
    }
}

// Every usage error (an unknown command or option, a missing or conflicting
// option, a value out of bounds) ends with status 2 and CLI11's message
// naming what was wrong, before anything is loaded or written; values on
// the bounds are taken.
struct UsageCase {
    const char* name;
    std::string args;
    std::string message;  // empty: accepted, status 0
    const char* program = PLUMARIS_CLI;
};
class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ErrorsEndWithTheUsageStatus) {
    const UsageCase& c = GetParam();
    const Outcome r = run(c.args, "", "", c.program);
    if (c.message.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(r.out.empty());
        return;
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

const std::string kGenerate = "generate --model " + kTiny + " --prompt 天地 ";
INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    ::testing::Values(
        UsageCase{"typo", "genrate --model x", "Unknown command 'genrate'; did you mean 'generate'?"},
        UsageCase{"swapped_letters", "modles", "Unknown command 'modles'; did you mean 'models'?"},
        UsageCase{"nothing_near", "frobnicate", "Unknown command 'frobnicate'; the commands are tokenize, score"},
        UsageCase{"unknown_option", kGenerate + "--lenght 5", "--lenght"},
        UsageCase{"no_model", "generate --prompt 天地", "--model DIR or --variant NAME is required"},
        UsageCase{"model_and_variant", kGenerate + "--variant 散文", "--model excludes --variant"},
        UsageCase{"unknown_variant", "score --variant 小说 --text 天地", "There is no variant '小说': choose one of 散文"},
        UsageCase{"length_zero", kGenerate + "--length 0", "--length: Value 0 not in range 1 to 100000"},
        UsageCase{"length_huge", kGenerate + "--length 100001", "--length: Value 100001 not in range"},
        UsageCase{"samples_zero", kGenerate + "--samples 0", "--samples: Value 0 not in range 1 to 1000"},
        UsageCase{"top_k_negative", kGenerate + "--top-k -1", "--top-k: Value -1 not in range 0 to 1000000"},
        UsageCase{"top_p_above_one", kGenerate + "--top-p 1.5", "--top-p: Value 1.5 not in range"},
        UsageCase{"top_p_negative", kGenerate + "--top-p -0.1", "--top-p: Value -0.1 not in range"},
        UsageCase{"temperature_negative", kGenerate + "--temperature -0.5", "--temperature: Value -0.5 not in range"},
        UsageCase{"penalty_zero", kGenerate + "--repetition-penalty 0", "--repetition-penalty: Value 0 not in range"},
        UsageCase{"bounds_taken", kGenerate + "--length 1 --samples 1 --top-k 0 --top-p 1 --seed 1", ""},
        UsageCase{"bench_rounds_zero", "bench --model " + kDemo + " --rounds 0", "--rounds: Value 0 not in range 1 to 1000"},
        UsageCase{"bench_samples_zero", "bench --model " + kDemo + " --samples 0", "--samples: Value 0 not in range"},
        UsageCase{"bench_length_zero", "bench --model " + kDemo + " --length 0", "--length: Value 0 not in range"},
        UsageCase{"poem_form_length_zero", "poem-form --model " + kTiny + " --length 0", "--length: Value 0 not in range"},
        UsageCase{"pull_nowhere", "pull owner/name", "--variant NAME or --out DIR is required"},
        UsageCase{"serve_no_model", "serve --port 0", "--model DIR or --variant NAME is required"},
        UsageCase{"serve_prompt_positions_zero", "serve --model " + kDemo + " --port 0 --prompt-positions 0",
                  "--prompt-positions: Value 0 not in range 1 to 100000"},
        UsageCase{"serve_prompt_positions_huge", "serve --model " + kDemo + " --port 0 --prompt-positions 100001",
                  "--prompt-positions: Value 100001 not in range"},
        UsageCase{"serve_prompt_positions_word", "serve --model " + kDemo + " --port 0 --prompt-positions many",
                  "--prompt-positions"},
        UsageCase{"train_no_corpus", "--out x", "--corpus is required", PLUMARIS_TRAIN},
        UsageCase{"train_unknown_variant", "--corpus x --variant 小说", "There is no variant '小说'", PLUMARIS_TRAIN},
        UsageCase{"train_out_and_variant", "--corpus x --out y --variant 散文", "excludes", PLUMARIS_TRAIN},
        UsageCase{"train_nowhere", "--corpus " + kTiny + "/vocab.txt", "--out DIR or --variant NAME is required",
                  PLUMARIS_TRAIN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, HelpAndVersionEndWithZero) {
    for (const char* args : {"--help", "--version", "generate --help"}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << args << r.err;
        EXPECT_FALSE(r.out.empty()) << args;
    }
}

// A user's data directory whose variant 对联 (prefix "poem") holds `model`
// without the files named in `leave_out`.
class UserVariant {
public:
    explicit UserVariant(const std::string& model, const std::vector<std::string>& leave_out = {}) {
        std::filesystem::create_directories(dir());
        for (const auto& entry : std::filesystem::directory_iterator(model)) {
            const std::string name = entry.path().filename().string();
            if (std::find(leave_out.begin(), leave_out.end(), name) == leave_out.end()) {
                std::filesystem::copy(entry.path(), dir() + "/" + name);
            }
        }
    }
    std::string environment() const { return "XDG_DATA_HOME=" + data_.path(); }
    std::string dir() const { return data_ / "plumaris/poemmodel"; }

private:
    TempDir data_;
};

// --variant NAME (its label or its prefix) reads the model that --model
// reads from the variant's directory: the same output.
struct VariantCase {
    const char* name;
    std::string command;  // before the model's option
    std::string options;  // after it
};
class Variant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(Variant, NamesTheSameModelAsItsDirectory) {
    const VariantCase& c = GetParam();
    const UserVariant variant(kTiny);
    const Outcome by_directory = run(c.command + " --model " + variant.dir() + " " + c.options);
    ASSERT_EQ(by_directory.status, 0) << by_directory.err;
    for (const char* name : {"对联", "poem"}) {
        const Outcome by_variant =
            run(c.command + " --variant " + name + " " + c.options, "", variant.environment());
        ASSERT_EQ(by_variant.status, 0) << by_variant.err;
        EXPECT_EQ(by_variant.out, by_directory.out) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Variant,
    ::testing::Values(VariantCase{"generate", "generate", "--prompt 天地 --length 6 --samples 2 --seed 3"},
                      VariantCase{"score", "score", "--text 星辰中我们再次哭泣"},
                      VariantCase{"poem_form", "poem-form", "--prompt 天地 --samples 2 --length 5 --show"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, BenchAndQuantizeTakeAVariant) {
    const UserVariant variant(kDemo);  // bench's warm-up takes 16 positions
    Outcome r = run("bench --variant 对联 --prompt 天地 --length 4 --rounds 1 --samples 1", "", variant.environment());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(variant.dir() + "/model.safetensors"), std::string::npos) << r.out;
    TempDir out;
    r = run("quantize --variant poem --out " + (out / "q8"), "", variant.environment());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(out / "q8/model.safetensors"));
}

// A model without its vocabulary (or another file) is refused before
// loading, saying what `models` says: which file is missing, where a model
// goes and the command that pulls one.
TEST(Cli, AMissingVocabularySaysWhereAModelGoesAndHowToPullOne) {
    const UserVariant variant(kTiny, {"vocab.txt"});
    const Outcome models = run("models", "", variant.environment());
    ASSERT_EQ(models.status, 0) << models.err;
    const std::string listed = models.out.substr(models.out.find("对联\n"));
    const std::string missing = "a tokenizer (vocab.json with merges.txt, tokenizer.json or vocab.txt)";
    EXPECT_NE(listed.find("  missing: " + missing + "\n  put a model at: " + variant.dir() + "/\n"), std::string::npos)
        << listed;
    const std::string pull = "plumaris-cli pull uer/gpt2-chinese-couplet --variant 对联";
    EXPECT_NE(listed.find("  or pull one: " + pull + "\n"), std::string::npos) << listed;

    for (const std::string command : {"generate --prompt 天地", "score --text 天地", "bench", "poem-form"}) {
        const Outcome r = run(command + " --variant 对联", "", variant.environment());
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("The variant 对联 has no model at " + variant.dir() + "/: missing " + missing + "."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("at " + variant.dir() + "/, or pull one: " + pull), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("from_pretrained"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << command;
    }
    const Outcome r = run("generate --prompt 天地 --model " + variant.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No model at " + variant.dir() + ": missing " + missing + "."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pull one: plumaris-cli pull OWNER/NAME --out " + variant.dir()), std::string::npos) << r.err;
}

// plumaris-cli with its standard output on a terminal of its own (a pty in
// raw mode, so that its bytes arrive unchanged) and its standard error in a
// file. `interrupt_when` sees the terminal's bytes as they arrive; the
// first time it returns true the program gets SIGINT.
Outcome run_on_terminal(const std::string& args,
                        const std::function<bool(const std::string&)>& interrupt_when = nullptr) {
    TempDir dir;
    const std::string err = dir / "err";
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {-1, "", "no pty"};
    const std::string slave_name = ptsname(master);
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    const std::string command = std::string(PLUMARIS_CLI) + " " + args + " </dev/null 2>" + err;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, STDOUT_FILENO);
        close(slave);
        close(master);
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    std::string out;
    bool interrupted = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: the program closed the terminal
        out.append(buffer, static_cast<std::size_t>(n));
        if (!interrupted && interrupt_when && interrupt_when(out)) {
            interrupted = true;
            kill(pid, SIGINT);
        }
    }
    close(master);
    int raw = 0;
    waitpid(pid, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out, read_file(err)};
}

// On a terminal the run's output is what it writes elsewhere, byte for
// byte: the first sample shown as it grows is not written twice.
class Terminal : public ::testing::TestWithParam<const char*> {};

TEST_P(Terminal, HoldsTheOutputOnce) {
    const std::string args = "generate --model " + kDemo + " --prompt 天地 --length 30 --samples 3 --seed 9 " + GetParam();
    const Outcome piped = run(args);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const Outcome shown = run_on_terminal(args);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, piped.out);
}

INSTANTIATE_TEST_SUITE_P(Table, Terminal, ::testing::Values("", "--one-by-one", "--fast"),
                         [](const auto& info) {
                             const std::string flag = info.param;
                             return flag.empty() ? std::string("together") : flag.substr(2) == "one-by-one"
                                                                                  ? std::string("one_by_one")
                                                                                  : flag.substr(2);
                         });

// The first sample's text reaches the terminal while the run goes on: the
// test stops the run when the first new token shows, and the run was still
// under way (it ends stopped, long before its 100000 tokens).
TEST(Cli, GenerateShowsTheFirstSampleOnATerminalAsItIsWritten) {
    const std::string start = std::string(40, '=') + " SAMPLE 1 " + std::string(40, '=') + "\n\n天地";
    const Outcome r = run_on_terminal(kGenerate + "--length 100000 --samples 2 --seed 9",
                                      [&start](const std::string& out) { return out.size() > start.size(); });
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("plumaris-cli: stopped"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 81), std::string(80, '=') + "\n");
    EXPECT_LT(r.out.size(), 100000u);
}

// A prompt file's last line that holds text is what the run continues,
// empty lines after it passed over (as a writer means it); a last line
// longer than the model's window is read from its end, saying so.
TEST(Cli, APromptFileContinuesItsLastWrittenLine) {
    TempDir dir;
    const std::string args = "generate --model " + kTiny + " --length 5 --samples 1 --seed 2 --prompt-file ";
    const Outcome plain = run("generate --model " + kTiny + " --length 5 --samples 1 --seed 2 --prompt 天地");
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const std::string draft : {"第一行\n天地\n", "第一行\n天地\n\n  \n", "天地"}) {
        const Outcome r = run(args + dir.write("draft.txt", draft));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out) << draft;
    }
    const Outcome refused = run(args + dir.write("draft.txt", "\n \n"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("nothing to continue"), std::string::npos) << refused.err;
    const Outcome cut = run(args + dir.write("draft.txt", "天地天地天地天地天地天地天地"));  // 14 tokens, context 12
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("longer than the model's context of 12 positions"), std::string::npos) << cut.err;
    EXPECT_EQ(cut.out, run("generate --model " + kTiny + " --length 5 --samples 1 --seed 2 --prompt 地天地天地天地天地天地").out);  // its last 11 tokens
}

}  // namespace

// Output that cannot be written in full fails the command, saying so; the
// same command into a file that takes it succeeds with the whole output.
TEST(Cli, OutputThatCannotBeWrittenFailsTheCommand) {
    struct Case {
        std::string args;
    };
    for (const Case& c : {Case{"--version"}, Case{"tokenize --vocab " + kTiny + "/vocab.txt --text 天地"},
                          Case{"generate --model " + kTiny + " --prompt 天地 --length 5 --samples 2 --seed 1"}}) {
        TempDir dir;
        const std::string err = dir / "err";
        const int full = std::system((std::string(PLUMARIS_CLI) + " " + c.args + " </dev/null >/dev/full 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(full)) << c.args;
        EXPECT_EQ(WEXITSTATUS(full), 1) << c.args;
        EXPECT_NE(read_file(err).find("plumaris-cli: the output could not be written in full"), std::string::npos)
            << c.args << "\n" << read_file(err);
        const Outcome whole = run(c.args);
        EXPECT_EQ(whole.status, 0) << c.args << "\n" << whole.err;
        EXPECT_FALSE(whole.out.empty()) << c.args;
    }
}

// OpenMP's idle threads spin only briefly before they sleep unless the user
// chose otherwise: the setting reaches OpenMP, which reads it once as it
// starts.
TEST(Cli, OpenMpSpinsBrieflyUnlessTheUserChoseOtherwise) {
    struct Case {
        std::string environment;
        std::string spin_count;  // as OpenMP reports it
    };
    for (const Case& c : {Case{"-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT OMP_DISPLAY_ENV=verbose", "'1000'"},
                          Case{"OMP_WAIT_POLICY=active OMP_DISPLAY_ENV=verbose", "'30000000000'"},
                          Case{"-u GOMP_SPINCOUNT OMP_WAIT_POLICY=passive OMP_DISPLAY_ENV=verbose", "'0'"},
                          Case{"-u OMP_WAIT_POLICY GOMP_SPINCOUNT=1234 OMP_DISPLAY_ENV=verbose", "'1234'"}}) {
        const Outcome r = run("--version", "", c.environment);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("GOMP_SPINCOUNT = " + c.spin_count), std::string::npos) << c.environment << "\n" << r.err;
        EXPECT_EQ(r.out.rfind("plumaris-cli ", 0), 0u) << c.environment;  // started once, as asked
    }
}

// plumaris-cli as a user runs it.
#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "fixtures.h"

namespace {
using plumaris::testing::fixture;
using plumaris::testing::read_file;
using plumaris::testing::TempDir;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(const std::string& args, const std::string& input = "", const std::string& environment = "") {
    TempDir dir;
    const std::string in = dir.write("in", input);
    const std::string command = (environment.empty() ? "" : "env " + environment + " ") + std::string(PLUMARIS_CLI) + " " + args + " <" + in + " >" + (dir / "out") + " 2>" + (dir / "err");
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

const std::string kTiny = fixture("models/tiny");

TEST(Cli, TokenizeText) {
    const Outcome r = run("tokenize --vocab " + kTiny + "/vocab.txt --text 'Hello 星辰x'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ids\":[25,9,10,1],\"tokens\":[\"hello\",\"星\",\"辰\",\"[UNK]\"]}\n");
}

TEST(Cli, TokenizeStandardInputLineByLine) {
    const Outcome r = run("tokenize --vocab " + kTiny + "/vocab.txt", "天地\n\n你好");  // last line without a line end
    ASSERT_EQ(r.status, 0) << r.err;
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
}

// The score equals the one computed from the independent reference logits.
TEST(Cli, ScoreMatchesReference) {
    const Outcome r = run("score --model " + kTiny + " --text 星辰中我们再次哭泣");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = nlohmann::json::parse(r.out);
    const auto golden = nlohmann::json::parse(read_file(fixture("models/golden_logits.json")))["sequences"][0];
    const auto ids = golden["ids"].get<std::vector<int64_t>>();
    double expected = 0;
    for (std::size_t i = 1; i < ids.size(); ++i) {
        const auto row = golden["logits"][i - 1].get<std::vector<double>>();
        double max = row[0], sum = 0;
        for (double v : row) max = std::max(max, v);
        for (double v : row) sum += std::exp(v - max);
        expected += row[static_cast<std::size_t>(ids[i])] - max - std::log(sum);
    }
    EXPECT_EQ(got["tokens"], 9);
    EXPECT_NEAR(got["logprob"].get<double>(), expected, 1e-3);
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
    EXPECT_EQ(a.out.rfind(rule + " SAMPLE 1 " + rule + "\n\n天地", 0), 0u) << a.out;
    EXPECT_NE(a.out.find(rule + " SAMPLE 2 " + rule + "\n\n天地"), std::string::npos) << a.out;
    EXPECT_EQ(a.out.substr(a.out.size() - 81), std::string(80, '=') + "\n");
    EXPECT_EQ(run(args).out, a.out);
}

TEST(Cli, GenerateRefusesBadRequests) {
    for (const std::string& args : {"--prompt '' ", "--length 0 ", "--prompt ' ' ", "--samples 0 "}) {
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

// A seed gives the same samples at every thread count, in every precision,
// with both samplers.
TEST(Cli, TheSamplesForASeedDoNotDependOnTheThreads) {
    TempDir dir;
    const std::string q8 = dir / "tiny_q8";
    ASSERT_EQ(run("quantize --model " + kTiny + " --out " + q8).status, 0);
    for (const std::string model : {kTiny, fixture("models/tiny_f16"), fixture("models/tiny_bf16"), q8}) {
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
    const Outcome past = run(args + "300");
    ASSERT_EQ(past.status, 0) << past.err;
    EXPECT_NE(past.err.find("stops after 248 of the 300 new tokens"), std::string::npos) << past.err;
    const Outcome fits = run(args + "248");
    ASSERT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.err.find("stops after"), std::string::npos) << fits.err;
    EXPECT_EQ(past.out, fits.out);
    EXPECT_NE(past.out.find(" SAMPLE 2 "), std::string::npos);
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

}  // namespace

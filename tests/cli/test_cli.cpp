// plumaris-cli as a user runs it.
#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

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

Outcome run(const std::string& args, const std::string& input = "") {
    TempDir dir;
    const std::string in = dir.write("in", input);
    const std::string command = std::string(PLUMARIS_CLI) + " " + args + " <" + in + " >" + (dir / "out") + " 2>" + (dir / "err");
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

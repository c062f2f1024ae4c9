// The sampling record's bounds as the command line and the server apply
// them: a value outside is refused by both in the same words, a value on a
// bound is taken by both.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "api_error.h"
#include "completion_request.h"
#include "fixtures.h"
#include "sampling_settings.h"

namespace plumaris::server {
namespace {
using plumaris::testing::fixture;
using plumaris::testing::read_file;
using plumaris::testing::TempDir;

// The value stays text so that the shell command and the JSON body carry the very same characters;
// only the direct bounds check turns it into a number.
struct BoundCase {
    const SettingBounds* bounds;
    const char* value;  // as typed on the command line and written in JSON
    bool taken;
};
class SamplingBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SamplingBounds, AreTheSameOnTheCommandLineAndTheServer) {
    const BoundCase& c = GetParam();
    // The message computed here is the reference for both sides: empty means the value is within
    // bounds, otherwise its text is searched for in the program's stderr and in the server's
    // exception.
    const std::string wrong = out_of_bounds(*c.bounds, std::stod(c.value));
    ASSERT_EQ(wrong.empty(), c.taken) << wrong;

    TempDir dir;
    // The value goes through the shell unquoted, so a table entry must hold no spaces or shell
    // metacharacters. Output goes to files because std::system hands back only a status.
    const std::string command = std::string(PLUMARIS_CLI) + " generate --model " + fixture("models/tiny") +
                                " --prompt 天地 --length 2 --samples 1 --seed 1 " + c.bounds->flag + " " + c.value +
                                " >" + (dir / "out") + " 2>" + (dir / "err");
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. A run ended by a signal becomes -1,
    // which matches neither the 0 nor the 2 expected below.
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const std::string err = read_file(dir / "err");

    // The value is spliced in without quotes, so the parser sees a JSON number such as 1.5, not a
    // string.
    const std::string body = std::string(R"({"prompt": "天", ")") + c.bounds->key + "\": " + c.value + "}";
    if (c.taken) {
        EXPECT_EQ(status, 0) << err;
        EXPECT_NO_THROW(parse_completion_request(body, RequestLimits{})) << body;
        return;
    }
    EXPECT_EQ(status, 2) << err;  // a usage error, before the model is loaded
    EXPECT_NE(err.find(std::string(c.bounds->flag) + ": " + wrong), std::string::npos) << err;
    try {
        parse_completion_request(body, RequestLimits{});
        // Reached only if parsing did not throw; without it a wrongly accepted value would pass
        // the test unnoticed.
        ADD_FAILURE() << body << " was taken";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.param, c.bounds->key);
        EXPECT_NE(std::string(e.what()).find(wrong), std::string::npos) << e.what();
    }
}

// Each setting is tried on both of its bounds and beyond them; the repetition penalty's lower
// bound is 0.01, so there 0 is refused too.
INSTANTIATE_TEST_SUITE_P(
    Table, SamplingBounds,
    ::testing::Values(BoundCase{&kTemperatureBounds, "-0.5", false}, BoundCase{&kTemperatureBounds, "100.5", false},
                      BoundCase{&kTemperatureBounds, "0", true}, BoundCase{&kTemperatureBounds, "100", true},
                      BoundCase{&kTopKBounds, "-1", false}, BoundCase{&kTopKBounds, "1000001", false},
                      BoundCase{&kTopKBounds, "0", true}, BoundCase{&kTopKBounds, "1000000", true},
                      BoundCase{&kTopPBounds, "-0.1", false}, BoundCase{&kTopPBounds, "1.5", false},
                      BoundCase{&kTopPBounds, "0", true}, BoundCase{&kTopPBounds, "1", true},
                      BoundCase{&kRepetitionPenaltyBounds, "0", false},
                      BoundCase{&kRepetitionPenaltyBounds, "0.005", false},
                      BoundCase{&kRepetitionPenaltyBounds, "100.5", false},
                      BoundCase{&kRepetitionPenaltyBounds, "0.01", true},
                      BoundCase{&kRepetitionPenaltyBounds, "100", true}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names and needs them
        // distinct: "-0.5" ends as "m0p5" after the key.
        std::string name = std::string(info.param.bounds->key) + "_" + info.param.value;
        for (char& ch : name) {
            if (ch == '-') ch = 'm';
            if (ch == '.') ch = 'p';
        }
        return name;
    });

// The record's defaults are what a request without settings gets.
TEST(SamplingBounds, ARequestWithoutSettingsGetsTheDefaults) {
    const CompletionRequest r = parse_completion_request(R"({"prompt": "天"})", RequestLimits{});
    // Comparing with the shared constants instead of literals lets a default change without an
    // edit here, while a parser that filled in a different value would fail.
    EXPECT_EQ(r.sampling.temperature, kSamplingDefaults.temperature);
    EXPECT_EQ(r.sampling.top_k, kSamplingDefaults.top_k);
    EXPECT_EQ(r.sampling.top_p, kSamplingDefaults.top_p);
    EXPECT_EQ(r.sampling.repetition_penalty, kSamplingDefaults.repetition_penalty);
    EXPECT_EQ(r.sampling.cached_sampler, kSamplingDefaults.cached_sampler);
}

}  // namespace
}  // namespace plumaris::server

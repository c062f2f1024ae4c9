/*
 * Runs analyse on a tiny model and checks its printed text, its callbacks and the values it writes
 * back to the caller. RunFixture supplies the model and tokenizer through hooks and records what
 * comes back, so a test can compare the stream with the results reported for the same run. The
 * tests cover the banner layout, the prompt after tokenizing, the default length and the refusal
 * of an empty prompt.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "fixtures.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "run.h"
#include "tokenization_bert.h"

namespace plumaris {
namespace {
using testing::fixture;

// The hooks capture this, so a fixture must stay where it was built and not be copied or moved.
struct RunFixture {
    RunFixture() {
        resources.model = load_language_model(fixture("models/tiny"), "cpu");
        resources.tokenizer = std::make_shared<BertTokenizer>(fixture("models/tiny/vocab.txt"));
        resources.device = "cpu";
        hooks.resources = [this] {
            ++resource_reads;
            return resources;
        };
        hooks.progress = [this](int p) { progress.push_back(p); };
        hooks.result = [this](const std::string& text) { results.push_back(text); };
        hooks.random = make_random_source(3);
    }
    RunResources resources;
    RunHooks hooks;
    int resource_reads = 0;
    std::vector<int> progress;
    std::vector<std::string> results;
};

TEST(Run, FourSamplesWithBannersAndClosingLine) {
    RunFixture f;
    Arg settings;
    settings.length = 10;
    // Starts at a wrong value to show that analyse overwrites the count rather than adding to it.
    int generated = 99;
    std::ostringstream out;
    analyse(settings, generated, f.hooks, out);

    EXPECT_EQ(generated, 4);
    ASSERT_EQ(f.results.size(), 4u);
    // One report per generated token: 4 samples of 10.
    EXPECT_EQ(f.progress.size(), 40u);
    EXPECT_EQ(f.resource_reads, 5);  // the prompt, then each sample
    std::string expected;
    const std::string rule(40, '=');
    for (int i = 0; i < 4; ++i) {
        expected += rule + " SAMPLE " + std::to_string(i + 1) + " " + rule + "\n\n" + f.results[static_cast<std::size_t>(i)] + "\n";
        EXPECT_EQ(f.results[static_cast<std::size_t>(i)].rfind("星辰中我们再次哭泣", 0), 0u) << f.results[static_cast<std::size_t>(i)];
    }
    expected += std::string(80, '=') + "\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(Run, PromptTextAsTheTokenizerSawIt) {
    RunFixture f;
    Arg settings;
    settings.length = 1;
    settings.prefix = "Hello world，天 地 1 b";
    int generated = 0;
    std::ostringstream out;
    analyse(settings, generated, f.hooks, out);
    // The prompt comes back lower-cased, and spaces around ideographs and digits are gone, while
    // the one between the two words stays.
    EXPECT_EQ(f.results[0].rfind("hello world，天地1b", 0), 0u) << f.results[0];
}

TEST(Run, LengthMinusOneBecomesContextSize) {
    RunFixture f;
    Arg settings;
    settings.length = -1;
    settings.nsamples = 1;
    int generated = 0;
    std::ostringstream out;
    analyse(settings, generated, f.hooks, out);
    // The caller's own settings are changed: -1 becomes the model's context size of 12.
    EXPECT_EQ(settings.length, 12);
    EXPECT_EQ(f.progress.size(), 12u);
}

TEST(Run, PromptWithoutTokensIsRefused) {
    RunFixture f;
    Arg settings;
    settings.prefix = " \t";
    int generated = 0;
    std::ostringstream out;
    EXPECT_THROW(analyse(settings, generated, f.hooks, out), GenerationError);
    // The refusal comes before the first banner is written.
    EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace plumaris

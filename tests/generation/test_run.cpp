#include <gtest/gtest.h>

#include <atomic>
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

// One sample after another unless `together`.
struct RunFixture {
    explicit RunFixture(bool together = false) {
        hooks.one_by_one = !together;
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
    int generated = 99;
    std::ostringstream out;
    analyse(settings, generated, f.hooks, out);

    EXPECT_EQ(generated, 4);
    ASSERT_EQ(f.results.size(), 4u);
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
    EXPECT_EQ(settings.length, 12);
    EXPECT_EQ(f.progress.size(), 12u);
}

TEST(Run, PartialTextsGrowIntoEachFinishedSample) {
    RunFixture f;
    std::vector<std::pair<std::size_t, std::string>> partials;  // (results so far, text)
    f.hooks.partial = [&](const std::string& text) { partials.emplace_back(f.results.size(), text); };
    f.hooks.partial_interval_ms = 0;  // every token
    Arg settings;
    settings.length = 10;
    int generated = 0;
    std::ostringstream out;
    analyse(settings, generated, f.hooks, out);
    ASSERT_EQ(partials.size(), 40u);
    for (std::size_t sample = 0; sample < 4; ++sample) {
        // The last partial text of a sample comes before its result and equals it.
        const auto& last = partials[sample * 10 + 9];
        EXPECT_EQ(last.first, sample);
        EXPECT_EQ(last.second, f.results[sample]);
    }

    // Throttled: far fewer than one per token.
    RunFixture g;
    int throttled = 0;
    g.hooks.partial = [&](const std::string&) { ++throttled; };
    g.hooks.partial_interval_ms = 60000;
    analyse(settings, generated, g.hooks, out);
    EXPECT_EQ(throttled, 4);  // the first token of each sample shows at once
}

struct StopCase {
    int stop_after_token;  // counted over the run, from 1
    std::size_t results;
    std::size_t last_result_new_tokens;
};

TEST(Run, StopKeepsTheSampleBeingWrittenAndStartsNoOther) {
    for (const auto& c : {StopCase{1, 1, 1}, StopCase{13, 2, 3}, StopCase{20, 2, 10}, StopCase{40, 4, 10}}) {
        RunFixture f;
        std::atomic<bool> stop{false};
        int tokens = 0;
        f.hooks.stop = &stop;
        f.hooks.progress = [&](int) {
            if (++tokens == c.stop_after_token) stop = true;
        };
        std::string last_partial;
        std::size_t partials_in_last_sample = 0;
        f.hooks.partial_interval_ms = 0;
        f.hooks.partial = [&](const std::string& text) {
            if (f.results.size() + 1 == c.results) ++partials_in_last_sample;
            last_partial = text;
        };
        Arg settings;
        settings.length = 10;
        settings.prefix = "星辰";
        int generated = 0;
        std::ostringstream out;
        if (c.stop_after_token < 40) {
            EXPECT_THROW(analyse(settings, generated, f.hooks, out), GenerationStopped) << c.stop_after_token;
        } else {
            analyse(settings, generated, f.hooks, out);  // stopped after the last token: nothing left to stop
        }
        ASSERT_EQ(f.results.size(), c.results) << c.stop_after_token;
        EXPECT_EQ(generated, static_cast<int>(c.results));
        EXPECT_EQ(tokens, c.stop_after_token);
        // The kept sample is the text written so far: the newest partial text.
        EXPECT_EQ(f.results.back(), last_partial);
        EXPECT_EQ(partials_in_last_sample, c.last_result_new_tokens);
        // Standard output shows what the window shows, then the closing line.
        const std::string text = out.str();
        EXPECT_NE(text.find(" SAMPLE " + std::to_string(c.results) + " "), std::string::npos);
        EXPECT_EQ(text.find(" SAMPLE " + std::to_string(c.results + 1) + " "), std::string::npos);
        EXPECT_NE(text.find(f.results.back() + "\n" + std::string(80, '=') + "\n"), std::string::npos) << text;
    }
}

// The samples decoded together: the same banners and texts as one after
// another, the progress following the run, the first sample shown as it
// grows, and a stop keeping what every sample has so far.
TEST(RunTogether, SameOutputAsOneAfterAnother) {
    for (const bool fast : {false, true}) {
        for (const char* prefix : {"星辰中我们再次哭泣", "星辰中我们再次哭泣星辰中我们再次哭泣"}) {
            if (fast && std::string(prefix).size() > 30) continue;  // the cached sampler cannot slide
            std::string texts[2];
            for (const bool together : {false, true}) {
                RunFixture f(together);
                Arg settings;
                settings.length = fast ? 2 : 12;  // the standard sampler's window slides past the context
                settings.prefix = prefix;
                settings.fast_pattern = fast;
                int generated = 0;
                std::ostringstream out;
                analyse(settings, generated, f.hooks, out);
                texts[together] = out.str();
                EXPECT_EQ(generated, 4);
            }
            EXPECT_EQ(texts[1], texts[0]) << "fast " << fast << ", prompt " << prefix;
        }
    }
}

TEST(RunTogether, ProgressFollowsTheRunAndTheFirstSampleGrows) {
    RunFixture f(true);
    std::vector<std::pair<std::size_t, std::string>> partials;  // (results so far, text)
    f.hooks.partial = [&](const std::string& text) { partials.emplace_back(f.results.size(), text); };
    f.hooks.partial_interval_ms = 0;
    Arg settings;
    settings.length = 10;
    int generated = 0;
    std::ostringstream out;
    analyse(settings, generated, f.hooks, out);
    EXPECT_EQ(f.resource_reads, 1);
    ASSERT_EQ(f.results.size(), 4u);
    EXPECT_EQ(f.progress, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
    ASSERT_EQ(partials.size(), 10u);
    for (const auto& [results_before, text] : partials) EXPECT_EQ(results_before, 0u);
    EXPECT_EQ(partials.back().second, f.results[0]);
}

TEST(RunTogether, StopKeepsEverySampleAsFarAsItGoes) {
    for (const int stop_after : {1, 4, 9}) {
        RunFixture f(true);
        std::atomic<bool> stop{false};
        int steps = 0;
        f.hooks.stop = &stop;
        f.hooks.progress = [&](int) {
            if (++steps == stop_after) stop = true;
        };
        Arg settings;
        settings.length = 10;
        settings.prefix = "星辰";
        int generated = 0;
        std::ostringstream out;
        EXPECT_THROW(analyse(settings, generated, f.hooks, out), GenerationStopped);
        ASSERT_EQ(f.results.size(), 4u) << stop_after;
        EXPECT_EQ(generated, 4);
        // Each kept sample is the start of what that sample becomes unstopped.
        RunFixture whole(true);
        std::ostringstream whole_out;
        int whole_generated = 0;
        analyse(settings, whole_generated, whole.hooks, whole_out);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(whole.results[k].rfind(f.results[k], 0), 0u) << stop_after << " sample " << k;
            EXPECT_LT(f.results[k].size(), whole.results[k].size());
        }
        EXPECT_NE(out.str().find(f.results.back() + "\n" + std::string(80, '=') + "\n"), std::string::npos);
    }
}

// What the model reads of a draft: its last line that holds text (as much
// of its end as fits the window of n_ctx - 1), or the longest end of the
// whole draft that leaves room for the new tokens.
TEST(Run, PromptOfDraft) {
    const BertTokenizer tokenizer(fixture("models/tiny/vocab.txt"));
    const std::string draft = "星辰中\n我们再次哭泣，天亮了。我们";  // a last line of 13 tokens
    bool shortened = false;
    EXPECT_EQ(prompt_of_draft(tokenizer, draft, DraftReading::LastLine, 12, 4, &shortened), "再次哭泣，天亮了。我们");
    EXPECT_TRUE(shortened);
    EXPECT_EQ(prompt_of_draft(tokenizer, draft, DraftReading::LastLine, 100, 4, &shortened), "我们再次哭泣，天亮了。我们");
    EXPECT_FALSE(shortened);
    for (const std::string tail : {"\n", "\n\n", "\n \t\n", "\r\n"}) {
        EXPECT_EQ(prompt_of_draft(tokenizer, "星辰中\n天亮了" + tail, DraftReading::LastLine, 12, 4),
                  tail == "\r\n" ? "天亮了\r" : "天亮了")
            << tail;
    }
    EXPECT_EQ(prompt_of_draft(tokenizer, "\n \n", DraftReading::LastLine, 12, 4), "");
    EXPECT_EQ(prompt_of_draft(tokenizer, "一行", DraftReading::LastLine, 12, 4), "一行");
    EXPECT_EQ(prompt_of_draft(tokenizer, draft, DraftReading::Draft, 100, 4), draft);  // all of it fits
    for (const int length : {2, 4, 8, 11, 20}) {
        const std::string end = prompt_of_draft(tokenizer, draft, DraftReading::Draft, 12, length);
        const std::size_t room = static_cast<std::size_t>(std::max(1, 12 - length));
        ASSERT_FALSE(end.empty()) << length;
        EXPECT_EQ(draft.compare(draft.size() - end.size(), end.size(), end), 0) << length;  // an end of the draft
        EXPECT_LE(prompt_ids(tokenizer, end).size(), room) << length;
        // One character more would not fit: every UTF-8 character here is 3 bytes or 1.
        const std::size_t more = end.size() + ((static_cast<unsigned char>(draft[draft.size() - end.size() - 1]) & 0x80) ? 3 : 1);
        EXPECT_GT(prompt_ids(tokenizer, draft.substr(draft.size() - more)).size(), room) << length;
    }
}

TEST(Run, PromptWithoutTokensIsRefused) {
    RunFixture f;
    Arg settings;
    settings.prefix = " \t";
    int generated = 0;
    std::ostringstream out;
    EXPECT_THROW(analyse(settings, generated, f.hooks, out), GenerationError);
    EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace plumaris

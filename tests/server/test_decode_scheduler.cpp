// The decoding thread reads a newcomer's prompt in pieces between the steps
// of the streams it decodes: a running stream takes a step in every round
// while the prompt is read, and the newcomer's samples are those of a run
// alone with the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache_pool.h"
#include "decode_scheduler.h"
#include "gpt2_model.h"
#include "sampling.h"
#include "test_server_support.h"

namespace {

using plumaris::SamplingSettings;
using plumaris::server::DecodeJob;
using plumaris::server::DecodeScheduler;
using server_testing::demo;
using server_testing::kGuard;
using server_testing::StepGate;

const int kPromptPositions = plumaris::server::ServerOptions{}.prompt_positions;  // the server's default

// `n` ids of the demo vocabulary, none of them special.
std::vector<int64_t> prompt_of(int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(200 + (i * 37) % 3800);
    return ids;
}

// The ids a job has drawn so far, per choice.
std::vector<std::vector<int64_t>> drawn_by(const DecodeJob& job) {
    return job.wait(std::vector<std::size_t>(static_cast<std::size_t>(job.choices()), 0), 0).fresh;
}

// Every id a job draws, per choice, once it has ended; its error, if any.
struct Ended {
    std::vector<std::vector<int64_t>> ids;
    std::string error;
    bool ended = false;
};
Ended wait_end(const DecodeJob& job) {
    const auto asked = std::chrono::steady_clock::now();
    for (;;) {
        const DecodeJob::Progress p =
            job.wait(std::vector<std::size_t>(static_cast<std::size_t>(job.choices()), 0), 100);
        if (p.ended) return {p.fresh, p.error, true};
        if (std::chrono::steady_clock::now() - asked > kGuard) return {p.fresh, "never ended", false};
    }
}

// What the decoder had done after one round (seen from its hook).
struct Round {
    std::size_t running_drawn;  // ids the stream already running had drawn
    int reading;                // jobs whose prompt was being read
    std::size_t newcomer_drawn;
};

struct Case {
    int prompt;
    bool cached;
    int choices;
    // Rounds that end with the newcomer's prompt still being read: between
    // two steps the pieces (a quarter of a block each) carry 16 positions
    // through the demo's 4 blocks, 256 through a quarter of a block, at
    // least one piece.
    int rounds_reading;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.prompt << " tokens, " << (c.cached ? "cached" : "standard") << ", n=" << c.choices;
}

class PromptsBesideAStream : public ::testing::TestWithParam<Case> {};

// A stream is decoding (held after its first step) when a newcomer comes;
// then at every round that ends with the newcomer's prompt still being read
// the stream has drawn one more id, and the newcomer's ids are those of
// generate_together alone with its seed, whatever its prompt's length (one
// token, within one round, over several).
TEST_P(PromptsBesideAStream, TheStreamStepsAndTheSamplesStayTheSame) {
    const Case c = GetParam();
    const auto& loaded = demo();
    const SamplingSettings settings{0.9, 8, 0.0, 1.2, c.cached};
    const std::vector<int64_t> prompt = prompt_of(c.prompt);
    constexpr int kNewTokens = 20;
    constexpr uint64_t kSeed = 11;

    struct Shared {
        std::mutex mutex;
        std::shared_ptr<DecodeJob> running, newcomer;
        DecodeScheduler* scheduler = nullptr;
        std::vector<Round> rounds;
    };
    auto shared = std::make_shared<Shared>();
    const StepGate gate(1);
    const auto hold = gate.hook();
    DecodeScheduler scheduler(loaded.model, loaded.tokenizer, loaded.device, 4, 4, kPromptPositions, [shared, hold] {
        hold();
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->newcomer) return;
        shared->rounds.push_back({drawn_by(*shared->running)[0].size(), shared->scheduler->load().reading,
                                  drawn_by(*shared->newcomer)[0].size()});
    });
    const StepGate::Release release{gate};
    shared->scheduler = &scheduler;

    auto running = std::make_shared<DecodeJob>(prompt_of(9), 1, 240, SamplingSettings{}, 5);
    ASSERT_TRUE(scheduler.submit(running));
    ASSERT_TRUE(gate.wait_held());
    auto newcomer = std::make_shared<DecodeJob>(prompt, c.choices, kNewTokens, settings, kSeed);
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->running = running;
        shared->newcomer = newcomer;
    }
    ASSERT_TRUE(scheduler.submit(newcomer));
    gate.open();
    const Ended got = wait_end(*newcomer);
    running->cancel();
    ASSERT_TRUE(got.ended);
    ASSERT_EQ(got.error, "");

    plumaris::SamplingControl control;
    control.random = plumaris::make_random_source(kSeed);
    const auto expected = plumaris::generate_together(
        c.choices, *loaded.model, prompt, kNewTokens, *loaded.tokenizer, settings, loaded.device, control);
    ASSERT_EQ(got.ids.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const std::vector<int64_t> new_ids(expected[k].begin() + static_cast<std::ptrdiff_t>(prompt.size()),
                                           expected[k].end());
        EXPECT_EQ(got.ids[k], new_ids) << "choice " << k;
    }

    std::lock_guard<std::mutex> lock(shared->mutex);
    const std::vector<Round>& rounds = shared->rounds;
    ASSERT_GT(rounds.size(), static_cast<std::size_t>(c.rounds_reading) + 1);
    // The round the decoder was held after: the running stream's first id,
    // the newcomer still waiting.
    EXPECT_EQ(rounds[0].running_drawn, 1u);
    EXPECT_EQ(rounds[0].reading, 0);
    std::size_t before = 1;
    for (int r = 1; r <= c.rounds_reading; ++r) {
        EXPECT_EQ(rounds[r].reading, 1) << "round " << r;
        EXPECT_EQ(rounds[r].newcomer_drawn, 0u) << "round " << r;
        EXPECT_EQ(rounds[r].running_drawn, before + 1) << "round " << r;
        before = rounds[r].running_drawn;
    }
    // The round that reads the prompt's last piece steps both.
    const Round& first = rounds[static_cast<std::size_t>(c.rounds_reading) + 1];
    EXPECT_EQ(first.reading, 0);
    EXPECT_EQ(first.newcomer_drawn, 1u);
    EXPECT_EQ(first.running_drawn, before + 1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PromptsBesideAStream,
                         ::testing::Values(Case{1, false, 1, 0}, Case{1, true, 1, 0}, Case{2, true, 2, 0},
                                           Case{9, false, 3, 0}, Case{33, false, 1, 1}, Case{40, true, 2, 2},
                                           Case{200, false, 2, 7}, Case{200, true, 1, 7}));

// Newcomers with short prompts waiting together are read as a cohort beside
// a running stream, each product shared: they draw their first ids in the
// same round, and each draws the ids of generate_together alone with its
// seed. A prompt too long to share a product is read alone, in its turn
// (oldest first), and one that comes while a cohort is in its first block
// joins it.
struct CohortCase {
    const char* name;
    std::vector<int> prompts;  // the newcomers' prompt lengths, in order of arrival
    std::vector<bool> cached;  // each one's sampler
    int prompt_positions;
    // The last newcomer comes after this round (by the decoder's hook); 0:
    // with the others.
    int late;
    // Each newcomer's first round with an id drawn (reading starts in round
    // 1); empty: all of them in one round after `late`.
    std::vector<int> first_rounds;
};
void PrintTo(const CohortCase& c, std::ostream* os) { *os << c.name; }

class CohortsBesideAStream : public ::testing::TestWithParam<CohortCase> {};

TEST_P(CohortsBesideAStream, ReadTogetherInTheirTurnAndDrawTheirOwnSamples) {
    const CohortCase c = GetParam();
    const auto& loaded = demo();
    constexpr int kNewTokens = 12;
    const std::size_t n = c.prompts.size();
    std::vector<std::shared_ptr<DecodeJob>> jobs;
    std::vector<SamplingSettings> settings;
    for (std::size_t k = 0; k < n; ++k) {
        settings.push_back(SamplingSettings{0.9, 8, 0.0, 1.2, c.cached[k]});
        const int choices = k == 1 ? 2 : 1;
        jobs.push_back(std::make_shared<DecodeJob>(prompt_of(c.prompts[k]), choices, kNewTokens, settings[k],
                                                   static_cast<uint64_t>(30 + k)));
    }
    struct Shared {
        std::mutex mutex;
        bool counting = false;
        std::vector<std::vector<std::size_t>> drawn;  // per round after the hold, each newcomer's ids
        std::vector<std::shared_ptr<DecodeJob>> jobs;
        DecodeScheduler* scheduler = nullptr;
        int late = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->jobs = jobs;
    shared->late = c.late;
    const StepGate gate(1);
    const auto hold = gate.hook();
    DecodeScheduler scheduler(loaded.model, loaded.tokenizer, loaded.device, 8, 4, c.prompt_positions, [shared, hold] {
        hold();
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->counting) return;
        std::vector<std::size_t> now;
        for (const auto& job : shared->jobs) now.push_back(drawn_by(*job)[0].size());
        shared->drawn.push_back(now);
        if (shared->late > 0 && static_cast<int>(shared->drawn.size()) == shared->late + 1) {
            EXPECT_TRUE(shared->scheduler->submit(shared->jobs.back()));
        }
    });
    const StepGate::Release release{gate};
    shared->scheduler = &scheduler;
    auto running = std::make_shared<DecodeJob>(prompt_of(9), 1, 240, SamplingSettings{}, 5);
    ASSERT_TRUE(scheduler.submit(running));
    ASSERT_TRUE(gate.wait_held());
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->counting = true;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (c.late == 0 || k + 1 < n) {
            ASSERT_TRUE(scheduler.submit(jobs[k]));
        }
    }
    gate.open();
    for (std::size_t k = 0; k < n; ++k) {
        const Ended got = wait_end(*jobs[k]);
        ASSERT_TRUE(got.ended) << "newcomer " << k;
        ASSERT_EQ(got.error, "") << "newcomer " << k;
        plumaris::SamplingControl control;
        control.random = plumaris::make_random_source(30 + k);
        const std::vector<int64_t> prompt = prompt_of(c.prompts[k]);
        const auto expected = plumaris::generate_together(jobs[k]->choices(), *loaded.model, prompt, kNewTokens,
                                                          *loaded.tokenizer, settings[k], loaded.device, control);
        ASSERT_EQ(got.ids.size(), expected.size());
        for (std::size_t j = 0; j < expected.size(); ++j) {
            EXPECT_EQ(got.ids[j], std::vector<int64_t>(expected[j].begin() + c.prompts[k], expected[j].end()))
                << "newcomer " << k << ", choice " << j;
        }
    }
    running->cancel();

    std::lock_guard<std::mutex> lock(shared->mutex);
    // Round 0 is the held one, before any newcomer.
    std::vector<int> first(n, -1);
    for (std::size_t r = 0; r < shared->drawn.size(); ++r) {
        for (std::size_t k = 0; k < n; ++k) {
            if (first[k] < 0 && shared->drawn[r][k] > 0) first[k] = static_cast<int>(r);
        }
    }
    if (!c.first_rounds.empty()) {
        EXPECT_EQ(first, c.first_rounds);
    } else {
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(first[k], first[0]) << "newcomer " << k;
        EXPECT_GT(first[0], c.late);
    }
}

// The demo's 4 blocks are 16 pieces; between two steps the pieces carry
// prompt_positions x 16 positions through a quarter of a block (256 at the
// default 16), and a cohort's piece counts as its longest prompt's.
INSTANTIATE_TEST_SUITE_P(
    Table, CohortsBesideAStream,
    ::testing::Values(
        // Read one after another: 144 + 64, then 48 of the 12-token one's 192.
        CohortCase{"three_short_in_one_round", {9, 5, 12}, {false, true, false}, kPromptPositions, 0, {1, 1, 1}},
        // 30 positions a piece: 9 pieces, then the 7 left.
        CohortCase{"two_over_two_rounds", {30, 20}, {false, true}, kPromptPositions, 0, {2, 2}},
        // The 40-token prompt shares no product: the 9-token ones are
        // read before it and after it.
        CohortCase{"a_long_prompt_between", {9, 40, 9}, {false, false, true}, kPromptPositions, 0, {1, 3, 4}},
        // Two pieces a round: the late one comes with the cohort at piece 2.
        CohortCase{"joins_in_the_first_block", {9, 9, 9}, {false, true, false}, 1, 1, {}},
        // Eight pieces a round: the late one comes with the cohort at piece
        // 8, past its first block, and is read after it.
        CohortCase{"comes_after_the_first_block", {9, 9}, {false, false}, 4, 1, {2, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing decoding, the oldest prompt is read whole at once, however
// long: its first id comes in the first round.
TEST(DecodeScheduler, ReadsAPromptWholeWhenNothingDecodes) {
    const auto& loaded = demo();
    struct Shared {
        std::mutex mutex;
        std::vector<std::size_t> drawn;  // after each round
    };
    auto shared = std::make_shared<Shared>();
    auto job = std::make_shared<DecodeJob>(prompt_of(200), 1, 3, SamplingSettings{}, 1);
    {
        DecodeScheduler scheduler(loaded.model, loaded.tokenizer, loaded.device, 4, 4, kPromptPositions, [shared, job] {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->drawn.push_back(drawn_by(*job)[0].size());
        });
        ASSERT_TRUE(scheduler.submit(job));
        const Ended got = wait_end(*job);
        ASSERT_TRUE(got.ended);
        EXPECT_EQ(got.error, "");
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    EXPECT_EQ(shared->drawn, (std::vector<std::size_t>{1, 2, 3}));
}

// Requests of other lengths one after another, as many choices as the
// caches allow, take caches of their own size (made anew, or used again
// once cleared) and draw the samples of a run alone.
TEST(DecodeScheduler, RequestsOfOtherSizesDrawTheirOwnSamples) {
    const auto& loaded = demo();
    DecodeScheduler scheduler(loaded.model, loaded.tokenizer, loaded.device, 1, 4, kPromptPositions);
    struct Request {
        int prompt, tokens, choices;
    };
    const std::vector<Request> requests = {{9, 20, 16}, {150, 60, 16}, {9, 20, 3}, {30, 100, 16}, {150, 60, 1}};
    const SamplingSettings settings{};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& q = requests[i];
        const std::vector<int64_t> prompt = prompt_of(q.prompt);
        auto job = std::make_shared<DecodeJob>(prompt, q.choices, q.tokens, settings, 100 + i);
        ASSERT_TRUE(scheduler.submit(job));
        const Ended got = wait_end(*job);
        ASSERT_TRUE(got.ended);
        ASSERT_EQ(got.error, "") << "request " << i;
        plumaris::SamplingControl control;
        control.random = plumaris::make_random_source(100 + i);
        const auto expected = plumaris::generate_together(
            q.choices, *loaded.model, prompt, q.tokens, *loaded.tokenizer, settings, loaded.device, control);
        ASSERT_EQ(got.ids.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(got.ids[k], std::vector<int64_t>(expected[k].begin() + q.prompt, expected[k].end()))
                << "request " << i << ", choice " << k;
        }
    }
}

// A request whose prompt and new tokens pass the context never reaches a
// step (where it would re-read a window beside the others): it ends with an
// error saying what exceeds what, and the one behind it decodes.
TEST(DecodeScheduler, EndsARequestPastTheContextBeforeAnyStep) {
    const auto& loaded = demo();
    const int64_t n_ctx = loaded.model->n_ctx();
    DecodeScheduler scheduler(loaded.model, loaded.tokenizer, loaded.device, 4, 4, kPromptPositions);
    auto past = std::make_shared<DecodeJob>(prompt_of(static_cast<int>(n_ctx) - 5), 1, 6, SamplingSettings{}, 1);
    auto fits = std::make_shared<DecodeJob>(prompt_of(static_cast<int>(n_ctx) - 5), 1, 5, SamplingSettings{}, 1);
    ASSERT_TRUE(scheduler.submit(past));
    ASSERT_TRUE(scheduler.submit(fits));
    const Ended refused = wait_end(*past);
    ASSERT_TRUE(refused.ended);
    EXPECT_TRUE(refused.ids[0].empty());
    EXPECT_NE(refused.error.find("context of " + std::to_string(n_ctx) + " positions"), std::string::npos)
        << refused.error;
    const Ended decoded = wait_end(*fits);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.ids[0].size(), 5u);
}

// Requests that come together are each promised caches the ones before
// them did not take: the pool makes what the free ones, less those
// promised, lack, within its bound; a cache taken or forgotten is promised
// no more.
TEST(CachePool, MakesWhatThePromisesBeforeLeaveMissing) {
    const auto& loaded = demo();
    plumaris::server::CachePool pool(*loaded.model, 4);
    int first = 0, second = 0, third = 0;
    pool.promise(64, 2, first);  // two choices: both made
    EXPECT_EQ(first, 2);
    EXPECT_EQ(pool.free(64), 2);
    pool.promise(64, 1, second);  // the two free ones are promised: one more
    EXPECT_EQ(pool.free(64), 3);
    pool.promise(128, 2, third);  // another room, up to the bound of 4
    EXPECT_EQ(pool.free(128), 1);
    EXPECT_EQ(pool.made(), 4);

    plumaris::KVCache taken = pool.acquire(64, first);
    EXPECT_EQ(taken.key[0].size(1), 64);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(pool.free(64), 2);
    pool.forget(64, first);  // the job ended: its other cache is free for anyone
    EXPECT_EQ(first, 0);
    int fourth = 0;
    pool.promise(64, 1, fourth);  // one free cache is still promised (second's), one is not
    EXPECT_EQ(pool.free(64), 2);
    EXPECT_EQ(pool.made(), 4);
    pool.release(std::move(taken));
    EXPECT_EQ(pool.free(64), 3);

    // Past the bound a cache is made when taken, a free one of another room
    // giving its memory back first.
    int fifth = 0;
    plumaris::KVCache big = pool.acquire(256, fifth);
    EXPECT_EQ(big.key[0].size(1), 256);
    EXPECT_EQ(pool.made(), 4);
    EXPECT_EQ(pool.free(64) + pool.free(128), 3);
}

}  // namespace

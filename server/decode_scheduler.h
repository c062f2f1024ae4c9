// The server's one decoding thread: requests take slots, and every step
// computes the next token of every choice of every slot in one pass over the
// weights (decode_step), so requests join and leave the pass as they start
// and finish. Requests beyond the slots wait in a bounded queue. Only this
// thread runs the model; the request threads read what it publishes. The
// key/value caches are made once and used again by request after request.
//
// A request's prompt is read in pieces (PromptFeed: a quarter of a block
// of the model each) between the steps, oldest request first, so that the
// streams already decoding keep stepping while it is read: between two
// steps pieces are read until they have carried `prompt_positions`
// positions through the whole model (at least one piece, at most one piece
// more), and with no stream decoding the oldest prompt is read to its end
// at once. Short prompts waiting together are read as a cohort: the oldest
// one's piece and the same piece of those behind it share each product
// (PromptFeed::advance_together), so the weights, which are most of what a
// short prompt's piece costs, are read once for all of them, and the piece
// counts as the longest prompt's; a request that comes while a cohort is
// in its first block joins it. The pieces are the batched forward's own,
// each prompt's rows its own in every product, so a request's samples are
// the same however its prompt was spaced and whichever prompts it was read
// with.
//
// A request must fit the context with its prompt and max_tokens: none
// steps past the context, so no step ever re-reads a window of positions
// (a request that does not fit is ended with an error when admitted; the
// server refuses it before).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache_pool.h"
#include "sample_stream.h"

namespace plumaris {
class Tokenizer;
class GPT2LMHeadModel;
}  // namespace plumaris

namespace plumaris::server {

// One request's choices as the decoder draws them.
class DecodeJob {
public:
    DecodeJob(std::vector<int64_t> prompt, int choices, int max_tokens, SamplingSettings settings,
              std::optional<uint64_t> seed);

    // What the decoder has published, for the request's thread.
    struct Progress {
        std::vector<std::vector<int64_t>> fresh;  // per choice, the ids drawn after the first seen[k]
        bool ended = false;                       // every choice is done, or the job failed
        std::string error;                        // why it failed; empty when it did not
    };
    // Waits until some choice k has more than `seen[k]` ids drawn or the
    // job ended, at most `timeout_ms`; returns the ids not seen yet.
    Progress wait(const std::vector<std::size_t>& seen, int timeout_ms) const;

    // The client is gone: the decoder drops the job at its next step.
    void cancel();
    // A stop text ended choice k: the decoder draws no more of it.
    void finish_choice(int choice);

    const std::vector<int64_t>& prompt() const { return prompt_; }
    int choices() const { return choices_; }
    int max_tokens() const { return max_tokens_; }

private:
    friend class DecodeScheduler;

    bool cancelled() const;
    bool choice_finished(int choice) const;
    void publish(const std::vector<std::pair<int, int64_t>>& drawn);
    void end(const std::string& error = {});

    const std::vector<int64_t> prompt_;
    const int choices_;
    const int max_tokens_;
    const SamplingSettings settings_;
    const std::optional<uint64_t> seed_;
    // One per choice, made by submit(); the decoder takes them when it starts the job.
    std::vector<at::Generator> generators_;
    // Caches the pool still promises it (CachePool::promise).
    int promised_caches_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<int64_t>> drawn_;
    bool ended_ = false;
    std::string error_;
    bool cancelled_ = false;
    std::vector<bool> finished_;
};

class DecodeScheduler {
public:
    // Between two steps, prompt pieces carrying `prompt_positions` positions
    // through the whole model (see above).
    DecodeScheduler(std::shared_ptr<const GPT2LMHeadModel> model, std::shared_ptr<const Tokenizer> tokenizer,
                    std::string device, int slots, int queue, int prompt_positions,
                    std::function<void()> after_step = {});
    // Ends every job (as shutdown does) and joins the thread.
    ~DecodeScheduler();
    DecodeScheduler(const DecodeScheduler&) = delete;
    DecodeScheduler& operator=(const DecodeScheduler&) = delete;

    // Queues `job` (on the caller's thread, after making its generators);
    // false when the slots are taken and the queue is full.
    bool submit(const std::shared_ptr<DecodeJob>& job);
    // Ends the jobs in slots and in the queue with `reason` and takes no more.
    void shutdown(const std::string& reason);

    struct Load {
        int decoding = 0;  // jobs in slots
        int waiting = 0;   // jobs in the queue
        int reading = 0;   // jobs in slots whose prompt is being read (of `decoding`)
    };
    Load load() const;
    // The positions prompt pieces carry between two steps, as given.
    int prompt_positions() const { return prompt_positions_; }

private:
    struct Running {
        std::shared_ptr<DecodeJob> job;
        std::vector<SampleStream> streams;
        std::vector<bool> done;
    };

    // A job in a slot whose prompt is being read; the feed is made (and
    // takes a cache) when the job's turn comes.
    struct Reading {
        std::shared_ptr<DecodeJob> job;
        std::unique_ptr<PromptFeed> feed;
    };

    void run();
    // Feeds prompt pieces, oldest job first (with its cohort): within the
    // budget between two steps when streams are decoding, otherwise the
    // oldest prompt (its cohort) whole. A prompt read to its end starts its
    // job's streams.
    void read_prompts(std::deque<Reading>& reading, std::vector<Running>& running);
    // Moves waiting jobs into slots, in order of arrival, while a slot and
    // caches for every choice are free; mutex_ held.
    void admit(std::deque<Reading>& reading, const std::vector<Running>& running);
    // The oldest job's and the jobs behind it whose pieces share its
    // products (PromptFeed::advance_together), in order: short prompts at
    // the same piece, at most kCohortPositions positions together. Admits
    // the jobs that came meanwhile first; a newcomer joins a cohort still in
    // its first block once it has read the pieces the cohort read, alone
    // (adding their positions to `spent`). Makes the feeds it needs.
    std::vector<Reading*> cohort_of(std::deque<Reading>& reading, const std::vector<Running>& running,
                                    int64_t& spent);
    // A feed of the job's prompt into a cache from the pool.
    std::unique_ptr<PromptFeed> new_feed(DecodeJob& job);
    // The positions of one cohort's prompts, which bounds how much longer
    // than its longest prompt's a cohort's piece takes (the pass over the
    // weights is most of a short product's time, so a few more positions
    // add little to it).
    static constexpr int64_t kCohortPositions = 64;
    Running start(const std::shared_ptr<DecodeJob>& job, PromptState prompt);
    // Ends a job whose prompt was not read to its end and takes back its cache.
    void drop(Reading& r, const std::string& error);
    // The room a job's caches are made with: its prompt and new tokens,
    // rounded up to a power of two from 64 positions (at most the context),
    // so that caches of a few sizes serve request after request and a short
    // request neither waits for nor holds a whole context's cache.
    int64_t room_for(const DecodeJob& job) const;
    // A cache of the job's room from the pool (one of those promised to
    // it); and back.
    KVCache acquire_cache(DecodeJob& job);
    void release_cache(KVCache cache);
    // The caches still promised to a job that ends before it starts are
    // promised no more.
    void unreserve(DecodeJob& job);
    // The job's streams are done: their caches go back to the pool.
    void finish(Running& running);

    const std::shared_ptr<const GPT2LMHeadModel> model_;
    const std::shared_ptr<const Tokenizer> tokenizer_;
    const std::string device_;
    const int slots_;
    const int queue_;
    // Called after every step (tests hold the decoder at a step with it).
    const std::function<void()> after_step_;
    const int prompt_positions_;
    // Positions through a quarter of a block the prompt pieces may carry between two steps.
    const int64_t prompt_budget_;
    // Choices decoded at once, over all slots: the key/value caches are
    // made on first need and used again, so at most this many and one for
    // a prompt ever exist.
    const int max_sequences_;

    // The key/value caches, at most max_sequences_ + 1.
    CachePool caches_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<DecodeJob>> waiting_;
    int decoding_ = 0;
    int reading_ = 0;
    bool stopping_ = false;
    std::string stop_reason_;
    std::thread thread_;
};

}  // namespace plumaris::server

/*
 * Decodes the jobs of many requests on one thread, putting their tokens into shared model steps.
 * Request threads hand a job to submit() and collect its tokens with wait(). The thread in run()
 * moves a job from the waiting queue to the reading queue, where its prompt goes through the model
 * in pieces, and then to the running list, where a step draws a token for each unfinished choice.
 * The scheduler's mutex guards the queue, the counts and the stop flag; each job's own mutex
 * guards its tokens and flags. Caches are promised at submission, so a path that ends a job early
 * must give them back.
 */
#include "decode_scheduler.h"

#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "api_error.h"
#include "gpt2_model.h"
#include "tokenizer.h"

namespace plumaris::server {

// Each choice gets its own token list and finished flag. The count is cast to an unsigned size, so
// it must not be negative: -1 would ask for an enormous vector. A job without a seed gets a random
// one in submit().
DecodeJob::DecodeJob(std::vector<int64_t> prompt, int choices, int max_tokens, SamplingSettings settings,
                     std::optional<uint64_t> seed)
    : prompt_(std::move(prompt)),
      choices_(choices),
      max_tokens_(max_tokens),
      settings_(settings),
      seed_(seed),
      drawn_(static_cast<std::size_t>(choices)),
      finished_(static_cast<std::size_t>(choices), false) {}

// seen says, for each choice, how many tokens the caller already has, and needs an entry for every
// choice. The call returns on a new token, at the end of the job or after the timeout; in the last
// case the fresh lists are empty and the caller may simply ask again.
DecodeJob::Progress DecodeJob::wait(const std::vector<std::size_t>& seen, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto news = [&] {
        for (std::size_t k = 0; k < drawn_.size(); ++k) {
            if (drawn_[k].size() > seen[k]) return true;
        }
        return false;
    };
    // The condition is tested under the lock before sleeping, so a token published before this
    // call is not missed, and a spurious wakeup goes back to sleep for the time left.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ended_ || news(); });
    // Tokens and end flag are read under one lock, and run() publishes a job's tokens before
    // ending it, so a result marked ended carries the last of them.
    Progress progress{std::vector<std::vector<int64_t>>(drawn_.size()), ended_, error_};
    for (std::size_t k = 0; k < drawn_.size(); ++k) {
        // With 5, 7 and 9 drawn and 1 seen, fresh gets 7 and 9. std::min keeps the start inside
        // the list if the caller claims more than was drawn, which gives an empty result.
        progress.fresh[k].assign(drawn_[k].begin() + static_cast<std::ptrdiff_t>(std::min(seen[k], drawn_[k].size())),
                                 drawn_[k].end());
    }
    return progress;
}

// Only sets a flag. The decoding thread looks at it between steps and prompt pieces and then frees
// the caches, so a step under way still finishes; a job still waiting keeps its place until it is
// admitted.
void DecodeJob::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
}

// Stops one choice while the others go on; run() ends the job once all of them are done. An index
// out of range is ignored.
void DecodeJob::finish_choice(int choice) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (choice >= 0 && choice < choices_) finished_[static_cast<std::size_t>(choice)] = true;
}

bool DecodeJob::cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

// Unlike finish_choice() this does not check the index, which must be below the number of choices.
bool DecodeJob::choice_finished(int choice) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_[static_cast<std::size_t>(choice)];
}

void DecodeJob::publish(const std::vector<std::pair<int, int64_t>>& drawn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [choice, id] : drawn) drawn_[static_cast<std::size_t>(choice)].push_back(id);
    }
    // Notifying after the lock is released spares the woken reader from blocking on it straight
    // away.
    changed_.notify_all();
}

// The first call wins, so the error of a failed job is not overwritten by a later shutdown. An
// empty error stands for an ordinary end or a cancelled job.
void DecodeJob::end(const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        error_ = error;
    }
    changed_.notify_all();
}

// thread_ must stay the last member, because run() starts at once and uses the others. The prompt
// budget is counted in positions per piece of a block: 16 positions, four pieces to a block and 12
// layers give 16 * 4 * 12 = 768. For the sequences, 4 slots or fewer give 16 and 8 slots give 32;
// the pool is told one more than that.
DecodeScheduler::DecodeScheduler(std::shared_ptr<const GPT2LMHeadModel> model,
                                 std::shared_ptr<const Tokenizer> tokenizer, std::string device, int slots,
                                 int queue, int prompt_positions, std::function<void()> after_step)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      device_(std::move(device)),
      slots_(slots),
      queue_(queue),
      after_step_(std::move(after_step)),
      prompt_positions_(std::max(prompt_positions, 1)),
      prompt_budget_(int64_t{prompt_positions_} * ForwardPass::kPiecesPerBlock *
                     std::max<int64_t>(model_->config().n_layer, 1)),
      max_sequences_(std::max(16, 4 * slots)),
      caches_(*model_, max_sequences_ + 1),
      thread_([this] { run(); }) {}

// The order matters: run() leaves its loop only once stopping_ is set, so joining first would wait
// forever.
DecodeScheduler::~DecodeScheduler() {
    shutdown("The server is shutting down");
    thread_.join();
}

// Returns false when the scheduler is full or stopping. The job is not ended then, so the caller
// has to answer its request itself.
bool DecodeScheduler::submit(const std::shared_ptr<DecodeJob>& job) {
    // The generators a run of the same samples with the same seed would
    // use, made on the request's thread rather than the decoder's (the
    // choices after the first skip a sample's outputs each).
    if (job->generators_.empty()) {
        std::random_device entropy;
        // random_device yields 32 bits at a time, so two draws are joined into one 64-bit seed.
        const uint64_t seed = job->seed_ ? *job->seed_ : (uint64_t{entropy()} << 32) | entropy();
        job->generators_ = generators_for_samples(at::detail::createCPUGenerator(seed), job->choices_,
                                                  job->max_tokens_, model_->config().vocab_size, false);
    }
    {
        // An early look that spares a job sure to be refused the making of its caches. With 4
        // slots and 32 waiting places, the 37th job is turned away.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        if (decoding_ + static_cast<int>(waiting_.size()) >= slots_ + queue_) return false;
    }
    // The caches of its size the pool lacks are made here too (CachePool).
    caches_.promise(room_for(*job), job->choices_, job->promised_caches_);
    {
        // The lock was not held while the caches were promised, so the queue may have filled or a
        // shutdown begun since. The test is repeated and the job queued under the same lock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && decoding_ + static_cast<int>(waiting_.size()) < slots_ + queue_) {
            waiting_.push_back(job);
            wake_.notify_one();
            return true;
        }
    }
    unreserve(*job);
    return false;
}

// Waiting jobs are swapped out under the lock and ended after it is released. Those being read or
// decoded are left to run(), which ends them with stop_reason_ after its loop, since their streams
// and feeds belong to the decoding thread.
void DecodeScheduler::shutdown(const std::string& reason) {
    std::deque<std::shared_ptr<DecodeJob>> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        stop_reason_ = reason;
        waiting.swap(waiting_);
    }
    wake_.notify_one();
    for (const auto& job : waiting) {
        unreserve(*job);
        job->end(reason);
    }
}

// The decoding count covers every job holding a slot, those still reading their prompt included;
// the reading count is that part alone.
DecodeScheduler::Load DecodeScheduler::load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Load{decoding_, static_cast<int>(waiting_.size()), reading_};
}

// Sizes double from 64, so that jobs of similar length can share caches: 50 prompt tokens and 100
// new ones need 150 and get 256. The context caps the result, which may then be less than the job
// needs; admit() refuses such a job. Promising, acquiring and forgetting must find the same size,
// so a job's prompt and token limit must not change in between.
int64_t DecodeScheduler::room_for(const DecodeJob& job) const {
    const int64_t needs = static_cast<int64_t>(job.prompt_.size()) + job.max_tokens_;
    int64_t room = 64;
    while (room < needs) room *= 2;
    return std::min(room, model_->n_ctx());
}

KVCache DecodeScheduler::acquire_cache(DecodeJob& job) { return caches_.acquire(room_for(job), job.promised_caches_); }

void DecodeScheduler::release_cache(KVCache cache) { caches_.release(std::move(cache)); }

void DecodeScheduler::unreserve(DecodeJob& job) { caches_.forget(room_for(job), job.promised_caches_); }

DecodeScheduler::Running DecodeScheduler::start(const std::shared_ptr<DecodeJob>& job, PromptState prompt) {
    // The generators leave the job here, so a job can be started only once.
    std::vector<at::Generator> generators = std::move(job->generators_);
    Running running{job, {}, std::vector<bool>(static_cast<std::size_t>(job->choices_), false)};
    running.streams.reserve(generators.size());
    try {
        for (std::size_t k = 0; k < generators.size(); ++k) {
            // The last choice keeps the prompt's own cache.
            KVCache cache = k + 1 == generators.size() ? std::move(prompt.cache) : acquire_cache(*job);
            // With three choices, two copies are made and the third takes the original. Moving it
            // any earlier would leave nothing to copy from.
            if (k + 1 < generators.size()) prompt.cache.copy_into(cache);
            running.streams.emplace_back(*model_, *tokenizer_, prompt, job->settings_, std::move(generators[k]),
                                         std::move(cache));
        }
    } catch (...) {
        finish(running);
        release_cache(std::move(prompt.cache));
        unreserve(*job);
        throw;
    }
    return running;
}

// For a job whose prompt is not yet read whole. The feed is null if reading has not begun;
// otherwise its cache goes back to the pool. The caller still has to take the entry out of the
// reading queue.
void DecodeScheduler::drop(Reading& r, const std::string& error) {
    unreserve(*r.job);
    r.job->end(error);
    if (r.feed) release_cache(r.feed->take().cache);
    r.feed.reset();
}

// The caller must hold mutex_. A front job that does not fit holds back those behind it, so none
// is overtaken: with 14 of 16 sequences in use, a job of 3 choices waits. One with more choices
// than the limit gets in only when nothing else is read or decoded; without that exception it
// would block the queue forever.
void DecodeScheduler::admit(std::deque<Reading>& reading, const std::vector<Running>& running) {
    int sequences = 0;
    for (const Running& r : running) sequences += r.job->choices_;
    for (const Reading& r : reading) sequences += r.job->choices_;
    // In order of arrival, while a slot and caches for every choice are free.
    while (static_cast<int>(running.size() + reading.size()) < slots_ && !waiting_.empty() &&
           (sequences + waiting_.front()->choices_ <= max_sequences_ || (running.empty() && reading.empty()))) {
        std::shared_ptr<DecodeJob> job = std::move(waiting_.front());
        waiting_.pop_front();
        const int64_t needs = static_cast<int64_t>(job->prompt_.size()) + job->max_tokens_;
        // Filling the context exactly is allowed: with 1024 positions, 1000 prompt tokens and 24
        // new ones pass, and 25 new ones do not.
        if (needs > model_->n_ctx()) {
            // Past the context a step would re-read a window for it.
            unreserve(*job);
            job->end("The prompt's " + std::to_string(job->prompt_.size()) + " tokens and " +
                     std::to_string(job->max_tokens_) + " new ones exceed the model's context of " +
                     std::to_string(model_->n_ctx()) + " positions");
            continue;
        }
        sequences += job->choices_;
        reading.push_back(Reading{std::move(job), nullptr});
    }
    // The counts change under the same lock as the queue, or submit() would take the popped jobs
    // for free places.
    decoding_ = static_cast<int>(running.size() + reading.size());
    reading_ = static_cast<int>(reading.size());
}

// Gathers the front prompt and the ones behind it that can go through the same next piece in one
// product. reading must not be empty. admit() may append to it here while read_prompts() holds a
// reference to the front, which a deque allows and a vector would not.
std::vector<DecodeScheduler::Reading*> DecodeScheduler::cohort_of(std::deque<Reading>& reading,
                                                                 const std::vector<Running>& running, int64_t& spent) {
    {
        // The requests that came while the prompts before them were read.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) admit(reading, running);
    }
    Reading& front = reading.front();
    if (!front.feed) front.feed = new_feed(*front.job);
    std::vector<Reading*> cohort{&front};
    if (!front.feed->shares_pieces()) return cohort;
    const int piece = front.feed->next_piece();
    int64_t rows = front.feed->positions();
    for (auto it = std::next(reading.begin()); it != reading.end(); ++it) {
        if (it->job->cancelled()) break;
        // A newcomer joins a cohort within its first block: it reads the
        // pieces the cohort has read first, alone.
        if (!it->feed && piece >= ForwardPass::kPiecesPerBlock) break;
        if (!it->feed) {
            try {
                it->feed = new_feed(*it->job);
                if (!it->feed->shares_pieces() || rows + it->feed->positions() > kCohortPositions) break;
                // With the cohort at piece 2, a newcomer goes through pieces 0 and 1 by itself.
                // That work is charged to spent, since running jobs wait for it too.
                while (it->feed->next_piece() < piece) {
                    it->feed->advance();
                    spent += it->feed->positions();
                }
            } catch (const std::exception& e) {
                // Its own failure: it leaves the reading queue (read_prompts
                // erases the jobs it ends), the cohort goes on.
                drop(*it, "Reading the prompt failed: " + public_message(e));
                it->job.reset();
                break;
            }
        }
        const PromptFeed& feed = *it->feed;
        // Also meets feeds begun in an earlier round, which may stand at another piece. The search
        // ends at the first prompt that does not fit, so the cohort is an unbroken run from the
        // front of the queue.
        if (!feed.shares_pieces() || feed.next_piece() != piece || rows + feed.positions() > kCohortPositions) break;
        rows += feed.positions();
        cohort.push_back(&*it);
    }
    return cohort;
}

// The feed owns the acquired cache until take() hands it back, either to drop() or to the job's
// start.
std::unique_ptr<PromptFeed> DecodeScheduler::new_feed(DecodeJob& job) {
    return std::make_unique<PromptFeed>(*model_, job.prompt_, job.settings_, device_, acquire_cache(job));
}

// With nothing decoding, this reads without a budget until a first job starts. Otherwise it
// returns once the budget is used, so that running jobs get their next token. The budget is tested
// before a piece, so the last one may go past it.
void DecodeScheduler::read_prompts(std::deque<Reading>& reading, std::vector<Running>& running) {
    // A job whose client left gives its slot back before its turn.
    for (auto it = reading.begin(); it != reading.end();) {
        if (it->job->cancelled()) {
            drop(*it, "");
            it = reading.erase(it);
        } else {
            ++it;
        }
    }
    const bool alone = running.empty();
    int64_t spent = 0;  // positions carried through a quarter of a block, this round
    while (!reading.empty()) {
        Reading& r = reading.front();
        if (r.job->cancelled()) {
            drop(r, "");
            reading.pop_front();
            continue;
        }
        if (alone) {
            // Reading alone may go on for many pieces without returning to run(), so a shutdown
            // has to be noticed here.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        } else if (spent >= prompt_budget_) {
            return;
        }
        // The oldest prompt's next piece, with the pieces of the prompts
        // sharing its products; those read to their end start their jobs.
        std::vector<Reading*> cohort;
        bool started = false;
        try {
            cohort = cohort_of(reading, running, spent);
            if (cohort.size() == 1) {
                if (!r.feed->done()) {
                    r.feed->advance();
                    // At least 1 is charged, so that even a piece without positions brings the
                    // round closer to its budget.
                    spent += std::max<int64_t>(r.feed->positions(), 1);
                }
            } else {
                std::vector<PromptFeed*> feeds;
                int64_t longest = 0;
                for (Reading* c : cohort) {
                    feeds.push_back(c->feed.get());
                    longest = std::max(longest, c->feed->positions());
                }
                PromptFeed::advance_together(feeds);
                // A few short prompts' pieces cost about one pass over the
                // weights, which they share: the longest one's.
                spent += longest;
            }
            for (Reading* c : cohort) {
                if (!c->feed->done()) continue;
                PromptState prompt = c->feed->take();
                c->feed.reset();
                // The job is taken off its entry before it starts. If starting fails, only this
                // job ends, and the handler below skips entries whose job is gone.
                const std::shared_ptr<DecodeJob> job = c->job;
                c->job.reset();  // leaves the reading queue below
                started = true;
                try {
                    running.push_back(start(job, std::move(prompt)));
                } catch (const std::exception& e) {
                    job->end("Reading the prompt failed: " + public_message(e));
                }
            }
        } catch (const std::exception& e) {
            // A shared piece failed: none of its prompts is read whole.
            if (cohort.empty()) cohort.push_back(&r);
            // When cohort_of() threw before returning, the cohort holds just the front prompt.
            // Left in the queue, it could meet the same failure on every round.
            for (Reading* c : cohort) {
                if (!c->job) continue;
                drop(*c, "Reading the prompt failed: " + public_message(e));
                c->job.reset();
            }
            started = true;
        }
        // Erasing invalidates r and the cohort's pointers, so it waits until their last use is
        // over.
        reading.erase(std::remove_if(reading.begin(), reading.end(), [](const Reading& x) { return !x.job; }),
                      reading.end());
        // The first prompts read alone start decoding; the next ones are
        // read beside them.
        if (alone && started) return;
    }
}

// Empty streams are the mark by which run() knows a job is over and erases it. A second call finds
// nothing left to release.
void DecodeScheduler::finish(Running& running) {
    for (SampleStream& stream : running.streams) release_cache(stream.take_cache());
    running.streams.clear();
}

// Both containers belong to this thread and need no lock; other threads learn of them only through
// the two counts.
void DecodeScheduler::run() {
    std::vector<Running> running;
    std::deque<Reading> reading;
    const auto publish_load = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        decoding_ = static_cast<int>(running.size() + reading.size());
        reading_ = static_cast<int>(reading.size());
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Sleeps only when there is nothing to do. With a job being read or decoded the
            // condition holds at once, and the loop goes straight on.
            wake_.wait(lock, [&] { return stopping_ || !waiting_.empty() || !running.empty() || !reading.empty(); });
            if (stopping_) break;
            admit(reading, running);
        }
        read_prompts(reading, running);

        // Which streams take this step: not those already done, nor those
        // whose job was cancelled or whose stop text was found.
        std::vector<SampleStream*> stepping;
        // Entries of stepping, owners and failures with the same index belong together. They point
        // into running, which must not change size until the step's failures are handled.
        std::vector<Running*> owners;  // the job of each stepping stream
        for (Running& r : running) {
            const bool cancelled = r.job->cancelled();
            for (std::size_t k = 0; k < r.streams.size(); ++k) {
                if (cancelled || r.job->choice_finished(static_cast<int>(k))) r.done[k] = true;
                if (!r.done[k]) {
                    stepping.push_back(&r.streams[k]);
                    owners.push_back(&r);
                }
            }
        }
        if (!stepping.empty()) {
            try {
                const std::vector<std::exception_ptr> failures = decode_step_each(*model_, stepping, device_);
                // A choice whose draw failed ends its own request; the others drew and go on.
                for (std::size_t i = 0; i < failures.size(); ++i) {
                    Running& r = *owners[i];
                    // Two choices of one job may fail in the same step: the first ends the job and
                    // empties its streams, and the second is skipped here.
                    if (!failures[i] || r.streams.empty()) continue;
                    r.job->end("Decoding failed: " + public_message(failures[i]));
                    finish(r);
                }
            } catch (const std::exception& e) {
                // The shared pass failed: no job of this step has its token.
                for (Running& r : running) {
                    r.job->end("Decoding failed: " + public_message(e));
                    finish(r);
                }
                running.clear();
                continue;
            }
        }
        // What the step drew goes out; a job whose choices are all done ends
        // and gives its caches back.
        for (Running& r : running) {
            if (r.streams.empty()) continue;  // failed at this step
            std::vector<std::pair<int, int64_t>> drawn;
            for (std::size_t k = 0; k < r.streams.size(); ++k) {
                if (r.done[k]) continue;
                // A choice not yet done took part in this step, so its last id is the token just
                // drawn. A done one would repeat a token already sent.
                drawn.emplace_back(static_cast<int>(k), r.streams[k].ids().back());
                // The cached sampler also ends at the end of the context.
                if (static_cast<int>(r.streams[k].drawn()) >= r.job->max_tokens_ || !r.streams[k].has_room()) {
                    r.done[k] = true;
                }
            }
            // Must come before end(), because a reader that sees the job ended expects no more
            // tokens.
            if (!drawn.empty()) r.job->publish(drawn);
            // A cancelled job arrives here with every choice done and nothing drawn, and ends
            // without an error.
            if (std::all_of(r.done.begin(), r.done.end(), [](bool d) { return d; })) {
                r.job->end();
                finish(r);
            }
        }
        running.erase(std::remove_if(running.begin(), running.end(), [](const Running& r) { return r.streams.empty(); }),
                      running.end());
        publish_load();
        // Runs with no lock held, so the callback may block or ask for the load without stopping
        // other threads from submitting.
        if (after_step_) after_step_();
    }
    std::string reason;
    {
        // The counts drop to zero because no further step will run. shutdown() has ended the
        // waiting jobs; the two loops below end the rest with the same reason and return their
        // caches.
        std::lock_guard<std::mutex> lock(mutex_);
        reason = stop_reason_;
        decoding_ = 0;
        reading_ = 0;
    }
    for (Running& r : running) {
        r.job->end(reason);
        finish(r);
    }
    for (Reading& r : reading) drop(r, reason);
}

}  // namespace plumaris::server

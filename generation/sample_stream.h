// Samples decoded a token at a time, so that the samples of one run, or of
// several runs at once, share each step's pass over the weights.
#pragma once

#include <ATen/core/Generator.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "forward_pass.h"
#include "kv_cache.h"
#include "sampling_settings.h"

namespace plumaris {

class Tokenizer;
class GPT2LMHeadModel;

// `n` ids as a [1, n] tensor on `device`.
at::Tensor ids_tensor(const int64_t* ids, std::size_t n, const std::string& device);

// The next id from one position's logits, as both samplers choose it: the
// logits divided by the temperature, `excluded` (when not -1) made
// impossible, the top-k / top-p filter, then one draw. Changes `logits`.
int64_t choose_next(at::Tensor& logits, double temperature, int64_t excluded, int64_t top_k, double top_p,
                    c10::optional<at::Generator> gen);

// The prompt as both samplers feed it, once for all samples of a run: the
// standard sampler feeds all of it and keeps its last logits (when it fits
// the window of n_ctx - 1 positions; otherwise every step re-reads the
// window and the cache stays empty); the cached one feeds all but the last
// id, which each sample's first step feeds.
struct PromptState {
    std::vector<int64_t> ids;
    KVCache cache;
    at::Tensor logits;       // [V]; undefined when the first step computes its own
    std::size_t window = 0;  // the standard sampler's n_ctx - 1 positions; 0 for the cached one
};

// `cache` (a cache of the model's, whatever it holds) is where the prompt
// goes; without one a new cache is made. `n_ctx` sets the standard
// sampler's window (0: the model's context). With `feed` false nothing is
// computed: every step of the standard sampler re-reads its window.
PromptState feed_prompt(const GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                        const SamplingSettings& settings, const std::string& device, KVCache cache,
                        int64_t n_ctx = 0, bool feed = true);
PromptState feed_prompt(const GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                        const SamplingSettings& settings, const std::string& device);

// feed_prompt a piece at a time (ForwardPass), for a caller that steps other
// streams between the pieces: the same PromptState, bit for bit.
class PromptFeed {
public:
    // The arguments are feed_prompt's.
    PromptFeed(const GPT2LMHeadModel& model, std::vector<int64_t> context, const SamplingSettings& settings,
               const std::string& device, KVCache cache, int64_t n_ctx = 0, bool feed = true);
    PromptFeed(PromptFeed&&) = delete;  // the pass holds the cache's address

    // Nothing is left to feed: take() is ready.
    bool done() const { return !pass_ || pass_->done(); }
    // Feeds the next piece.
    void advance();
    // Positions each piece carries through its quarter of a block (0: nothing to feed).
    int64_t positions() const { return pass_ ? pass_->positions() : 0; }
    // Whether the next piece can be fed beside other feeds' in
    // advance_together (ForwardPass::shares_products), and which it is.
    bool shares_pieces() const { return pass_ && pass_->shares_products(); }
    int next_piece() const { return pass_ ? pass_->next_piece() : 0; }
    // Feeds the next piece of every feed (each shares_pieces(), all at the
    // same piece), the weights read once for all (ForwardPass::advance_together):
    // each feed's state is the bits it gets alone.
    static void advance_together(const std::vector<PromptFeed*>& feeds);
    // The prompt's state, once: after done(), whole; before, its cache
    // (holding whatever was written) is all it is good for.
    PromptState take();

private:
    PromptState prompt_;
    bool keeps_logits_ = false;  // the standard sampler keeps the last position's logits
    std::unique_ptr<ForwardPass> pass_;
};

// `count` generators for `count` samples of `length` tokens each drawn as
// one-by-one decoding would draw them from `base`: sample k's starts where
// `base` would be after k samples. `base` is left where it would be after
// the last one, unless `advance_base` is false (for a caller that draws
// nothing more from it: skipping a sample's outputs takes a millisecond).
std::vector<at::Generator> generators_for_samples(at::Generator base, int count, int length, int64_t vocabulary,
                                                  bool advance_base = true);

class SampleStream {
public:
    // A sample continuing `prompt`, drawing with `generator`; `cache` holds
    // the prompt's positions (prompt.cache itself, or a copy of it).
    SampleStream(const GPT2LMHeadModel& model, const Tokenizer& tokenizer, const PromptState& prompt,
                 const SamplingSettings& settings, at::Generator generator, KVCache cache)
        : SampleStream(model, &tokenizer, prompt, settings, std::move(generator), std::move(cache)) {}
    // The same, where `tokenizer` (which gives the id never drawn) may be
    // null for the cached sampler, which excludes none.
    SampleStream(const GPT2LMHeadModel& model, const Tokenizer* tokenizer, const PromptState& prompt,
                 const SamplingSettings& settings, at::Generator generator, KVCache cache);

    // The cache, given back to be used again (the stream is done with).
    KVCache take_cache() { return std::move(cache_); }

    // The prompt and every id drawn so far.
    const std::vector<int64_t>& ids() const { return ids_; }
    std::size_t drawn() const { return ids_.size() - prompt_size_; }
    // Whether the stream can take another step: the cached sampler stops at
    // the end of its cache (the model's context, or a run's own length);
    // the standard sampler's window slides on.
    bool has_room() const;
    // Re-read the whole window at every step instead of extending the cache
    // (the plain form; the ids are the same).
    void set_reread_window(bool reread) { reread_window_ = reread; }

private:
    friend std::vector<std::exception_ptr> decode_step_each(const GPT2LMHeadModel& model,
                                                           const std::vector<SampleStream*>& streams,
                                                           const std::string& device);

    // Whether the next step feeds the newest id through the cache (rather
    // than taking the prompt's logits or re-reading the window).
    bool extends_cache() const;
    // The window the next step re-reads: the last window_ ids (all while
    // there are fewer).
    std::size_t window_start() const { return ids_.size() > window_ ? ids_.size() - window_ : 0; }
    void draw(at::Tensor logits);
    // Records `id` as present in the sample, for the penalty.
    void note_present(int64_t id);

    SamplingSettings settings_;
    std::size_t window_;  // n_ctx - 1 positions for the standard sampler
    int64_t unk_id_;      // made impossible by the standard sampler; -1 when none
    std::vector<int64_t> ids_;
    std::size_t prompt_size_;
    KVCache cache_;
    at::Tensor first_logits_;  // the prompt's, for the first step
    at::Generator generator_;
    std::vector<bool> present_;     // ids in the sample, for the penalty
    std::vector<int64_t> distinct_;  // the same, in order of first appearance
    bool reread_window_ = false;
};

// One token more for every stream: the streams that extend their caches are
// computed in one pass over the weights (GPT2LMHeadModel::forward_step),
// whatever their positions, and the streams that re-read windows of the same
// length in another (GPT2LMHeadModel::forward_last): past the context, where
// every step re-reads the window, the samples of a run share that pass. Each
// stream's logits are the bits it would get alone and it draws with its own
// generator, so its ids do not depend on which streams share the step.
// Throws the first failure of any stream.
void decode_step(const GPT2LMHeadModel& model, const std::vector<SampleStream*>& streams, const std::string& device);

// The same step, where one stream's failed draw (probabilities that are not
// numbers, say) does not keep the others from drawing: per stream, its
// failure (null when it drew). A failed stream draws no id and is not to be
// stepped again. A failure of the shared pass itself is thrown.
std::vector<std::exception_ptr> decode_step_each(const GPT2LMHeadModel& model,
                                                 const std::vector<SampleStream*>& streams, const std::string& device);

}  // namespace plumaris

/*
 * Runs a prompt through the model and then draws samples from it token by token. A PromptFeed does
 * the prompt's forward pass in pieces and gives up a PromptState, from which several SampleStreams
 * can start, each with its own ids and the cache and generator handed to it. A decoding step first
 * gathers logits, by extending caches, from the prompt's own pass or by reading windows anew, and
 * then lets the streams draw. The cached sampler goes through the cache at every step; the other
 * one turns to rereading once its text outgrows the window.
 */
#include "sample_stream.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>

#include <limits>
#include <mutex>

#include "filtering.h"
#include "gpt2_model.h"
#include "multinomial_draw.h"
#include "token_text.h"

namespace plumaris {
at::Tensor ids_tensor(const int64_t* ids, std::size_t n, const std::string& device) {
    // from_blob only borrows the caller's memory. The forced copy gives the tensor its own, even
    // when it is already on `device`, so it may outlive the vector.
    return at::from_blob(const_cast<int64_t*>(ids), {1, static_cast<int64_t>(n)}, at::kLong)
        .to(at::Device(device), /*non_blocking=*/false, /*copy=*/true);
}

// Changes `logits` in place. The excluded id goes before the filter, so that it takes none of the
// top_k places: with logits 5, 4, 3, top_k 2 and id 0 excluded, ids 1 and 2 remain. An id outside
// the vector, such as -1, excludes nothing.
int64_t choose_next(at::Tensor& logits, double temperature, int64_t excluded, int64_t top_k, double top_p,
                    c10::optional<at::Generator> gen) {
    // Dividing by 1 changes nothing, so the default setting skips it.
    if (temperature != 1.0) logits.div_(temperature);
    if (excluded >= 0 && excluded < logits.size(0)) logits[excluded] = -std::numeric_limits<float>::infinity();
    top_k_top_p_filtering(logits, top_k, top_p);
    const at::Tensor probs = at::softmax(logits, -1);
    return draw_like_multinomial(probs, gen);
}

PromptState feed_prompt(const GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                        const SamplingSettings& settings, const std::string& device) {
    return feed_prompt(model, context, settings, device, model.new_cache());
}

PromptState feed_prompt(const GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                        const SamplingSettings& settings, const std::string& device, KVCache cache,
                        int64_t n_ctx, bool feed) {
    PromptFeed pieces(model, context, settings, device, std::move(cache), n_ctx, feed);
    while (!pieces.done()) pieces.advance();
    return pieces.take();
}

PromptFeed::PromptFeed(const GPT2LMHeadModel& model, std::vector<int64_t> context, const SamplingSettings& settings,
                       const std::string& device, KVCache cache, int64_t n_ctx, bool feed)
    : prompt_{std::move(context), std::move(cache), {}, 0} {
    c10::InferenceMode guard;
    // A cache handed in is filled from its start, whatever it held before.
    prompt_.cache.length = 0;
    const int64_t context_size = n_ctx > 0 ? n_ctx : model.n_ctx();
    prompt_.window = settings.cached_sampler ? 0 : static_cast<std::size_t>(std::max<int64_t>(context_size - 1, 0));
    if (!feed) return;
    const std::vector<int64_t>& ids = prompt_.ids;
    if (settings.cached_sampler) {
        // The last id is held back because the first decode step feeds it and gets the first
        // logits from that. Of 5 ids, 4 are fed here; a single id needs no pass.
        if (ids.size() > 1) {
            pass_ = std::make_unique<ForwardPass>(model, ids_tensor(ids.data(), ids.size() - 1, device), &prompt_.cache,
                                                  true);
        }
    } else if (ids.size() <= prompt_.window) {
        // Here the whole prompt is fed, and its logits serve the first draw. A prompt longer than
        // the window gets no pass, and the first step reads its window instead.
        pass_ = std::make_unique<ForwardPass>(model, ids_tensor(ids.data(), ids.size(), device), &prompt_.cache, true);
        keeps_logits_ = true;
    }
}

void PromptFeed::advance() {
    if (pass_) pass_->advance();
}

void PromptFeed::advance_together(const std::vector<PromptFeed*>& feeds) {
    std::vector<ForwardPass*> passes;
    for (PromptFeed* feed : feeds) {
        // A feed without a pass has nothing to run and is left out.
        if (feed->pass_) passes.push_back(feed->pass_.get());
    }
    ForwardPass::advance_together(passes);
}

// Call once: the prompt is moved out. The logits are read before the pass is dropped; if the pass
// was not finished they stay undefined, and a stream of the uncached sampler then reads its window
// for the first draw.
PromptState PromptFeed::take() {
    c10::InferenceMode guard;
    if (keeps_logits_ && pass_ && pass_->done()) prompt_.logits = pass_->logits()[0][0];
    pass_.reset();
    keeps_logits_ = false;
    return std::move(prompt_);
}

std::vector<at::Generator> generators_for_samples(at::Generator base, int count, int length, int64_t vocabulary,
                                                  bool advance_base) {
    // A vocabulary of 21,128 and a length of 100 give 42,256 * 100 = 4,225,600 outputs. Sample k
    // starts k times that far on, where it would start if the samples before it had drawn `length`
    // tokens each from one generator.
    const uint64_t per_sample = outputs_per_draw(vocabulary) * static_cast<uint64_t>(std::max(length, 0));
    std::vector<at::Generator> generators;
    if (count <= 0) return generators;
    generators.push_back(copy_generator(base));
    // Each copy starts from the one before it, so each sample's outputs are skipped once.
    for (int k = 1; k < count; ++k) {
        generators.push_back(copy_generator(generators.back()));
        advance_generator(generators.back(), per_sample);
    }
    if (!advance_base) return generators;
    // Copied, because advancing generators.back() itself would move the last sample's start. With
    // 3 samples, `base` ends 3 times per_sample on.
    at::Generator end = copy_generator(generators.back());
    advance_generator(end, per_sample);
    std::lock_guard<std::mutex> lock(base.mutex());
    base.set_state(end.get_state());
    return generators;
}

// The prompt's logits are cloned because drawing changes them in place and other streams may start
// from the same prompt.
SampleStream::SampleStream(const GPT2LMHeadModel& /*model*/, const Tokenizer* tokenizer, const PromptState& prompt,
                           const SamplingSettings& settings, at::Generator generator, KVCache cache)
    : settings_(settings),
      window_(prompt.window),
      unk_id_(-1),
      ids_(prompt.ids),
      prompt_size_(prompt.ids.size()),
      cache_(std::move(cache)),
      first_logits_(prompt.logits.defined() ? prompt.logits.clone() : at::Tensor()),
      generator_(std::move(generator)) {
    if (!settings.cached_sampler && tokenizer != nullptr) unk_id_ = never_drawn_id(*tokenizer);
    for (int64_t id : ids_) {
        if (id >= 0) note_present(id);
    }
}

// `present_` answers by id whether it was seen, so `distinct_` lists each id once: 7, 9, 7 gives
// 7, 9. The id must not be negative, as it is used as an index.
void SampleStream::note_present(int64_t id) {
    if (id >= static_cast<int64_t>(present_.size())) present_.resize(static_cast<std::size_t>(id) + 1, false);
    if (!present_[static_cast<std::size_t>(id)]) {
        present_[static_cast<std::size_t>(id)] = true;
        distinct_.push_back(id);
    }
}

// Only the cached sampler can run out of room, when its cache is full or was never set up; the
// other one moves its window on.
bool SampleStream::has_room() const {
    return !settings_.cached_sampler || (!cache_.key.empty() && cache_.length < cache_.key[0].size(1));
}

bool SampleStream::extends_cache() const {
    if (settings_.cached_sampler) return true;
    // Before the first draw the prompt's pass has already taken in the last id, and feeding it
    // again would cache it twice. With a window of 1023, 1023 ids still extend the cache and 1024
    // do not.
    return !reread_window_ && ids_.size() <= window_ && drawn() > 0;
}

void SampleStream::draw(at::Tensor logits) {
    // Dividing by 1 changes nothing, so the default settings skip it.
    if (settings_.repetition_penalty != 1.0 && !settings_.cached_sampler) {
        const at::Tensor ids = ids_tensor(distinct_.data(), distinct_.size(), logits.device().str())[0];
        logits.index_put_({ids}, logits.index({ids}) / settings_.repetition_penalty);
    }
    const int64_t next =
        choose_next(logits, settings_.temperature, unk_id_, settings_.top_k, settings_.top_p, generator_);
    // Reached only when the draw succeeded, so a failed one leaves the ids as they were.
    ids_.push_back(next);
    note_present(next);
}

void decode_step(const GPT2LMHeadModel& model, const std::vector<SampleStream*>& streams, const std::string& device) {
    // By the time the first failure is thrown, the other streams have made their draws.
    for (const std::exception_ptr& failure : decode_step_each(model, streams, device)) {
        if (failure) std::rethrow_exception(failure);
    }
}

std::vector<std::exception_ptr> decode_step_each(const GPT2LMHeadModel& model,
                                                 const std::vector<SampleStream*>& streams, const std::string& device) {
    // Has to cover the draws as well: they change logits made in inference mode in place, which
    // ATen refuses outside it.
    c10::InferenceMode guard;
    std::vector<at::Tensor> logits(streams.size());
    std::vector<int64_t> last;
    std::vector<KVCache*> caches;
    std::vector<std::size_t> stepped;
    std::vector<std::size_t> rereading;  // past the window every position shifts: the window is read anew
    for (std::size_t k = 0; k < streams.size(); ++k) {
        SampleStream& s = *streams[k];
        if (s.extends_cache()) {
            last.push_back(s.ids_.back());
            caches.push_back(&s.cache_);
            stepped.push_back(k);
        } else if (s.drawn() == 0 && s.first_logits_.defined() && !s.reread_window_) {
            logits[k] = std::move(s.first_logits_);
            s.first_logits_ = at::Tensor();
        } else {
            rereading.push_back(k);
        }
    }
    if (!stepped.empty()) {
        const at::Tensor all = model.forward_step(last, caches);
        for (std::size_t j = 0; j < stepped.size(); ++j) {
            logits[stepped[j]] = all[static_cast<int64_t>(j)].to(at::Device(device));
        }
    }
    // The windows of one length are read together: one pass over the weights for all of them.
    while (!rereading.empty()) {
        // The first stream left sets the length, so each round settles at least one and the loop
        // ends. Lengths 1023, 40 and 1023 take two passes, of shapes {2, 1023} and {1, 40}.
        const std::size_t L = streams[rereading.front()]->ids_.size() - streams[rereading.front()]->window_start();
        std::vector<std::size_t> group, rest;
        std::vector<int64_t> windows;
        for (std::size_t k : rereading) {
            const SampleStream& s = *streams[k];
            if (s.ids_.size() - s.window_start() != L) {
                rest.push_back(k);
                continue;
            }
            group.push_back(k);
            windows.insert(windows.end(), s.ids_.begin() + static_cast<std::ptrdiff_t>(s.window_start()), s.ids_.end());
        }
        const at::Tensor ids = ids_tensor(windows.data(), windows.size(), device).view({static_cast<int64_t>(group.size()), static_cast<int64_t>(L)});
        const at::Tensor all = model.forward_last(ids);
        for (std::size_t j = 0; j < group.size(); ++j) logits[group[j]] = all[static_cast<int64_t>(j)];
        rereading = std::move(rest);
    }
    std::vector<std::exception_ptr> failures(streams.size());
    for (std::size_t k = 0; k < streams.size(); ++k) {
        // A failed draw is kept for its own stream and the rest still draw. An error from the
        // model's passes above is not caught, and leaves this step without a draw.
        try {
            streams[k]->draw(std::move(logits[k]));
        } catch (...) {
            failures[k] = std::current_exception();
        }
    }
    return failures;
}

}  // namespace plumaris

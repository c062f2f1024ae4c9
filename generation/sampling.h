// The two token samplers and generate, which chooses between them: each a
// loop over SampleStream and decode_step (sample_stream.h), one stream at a
// time or several together, so that both ways give the same ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sampling_settings.h"

namespace plumaris {

class GPT2LMHeadModel;
class Tokenizer;
class RandomSource;
class PromptCache;

// A run that was asked to stop ends with this; it is no failure.
class GenerationStopped : public std::runtime_error {
public:
    GenerationStopped() : std::runtime_error("Generation was stopped") {}
};

// A request the samplers cannot serve (no prompt tokens, a context too small).
class GenerationError : public std::runtime_error {
public:
    explicit GenerationError(const std::string& message) : std::runtime_error(message) {}
};

// What a sampler reports to and takes from its caller besides the settings.
struct SamplingControl {
    std::function<void(int percent)> progress;  // standard sampler: once per token, 0..99
    const std::atomic<bool>* stop = nullptr;    // checked before every token
    // Both samplers: after every token, the whole sequence so far (prompt included).
    std::function<void(const std::vector<int64_t>& ids)> on_token;
    // generate_together: after every token of sample k (from 0), its sequence so far.
    std::function<void(int sample, const std::vector<int64_t>& ids)> on_sample_token;
    std::shared_ptr<RandomSource> random;       // empty: the library's default generator
    // Shared by the samples of one run and one model: the prompt's cache.
    std::shared_ptr<PromptCache> prompt_cache;
    // Re-read the whole window at every step instead of extending the cache
    // (the plain form; the results are the same).
    bool reread_window = false;
};

// A seeded generator, for repeatable runs.
std::shared_ptr<RandomSource> make_random_source(uint64_t seed);

// How many of `length` new tokens the cached sampler draws after a prompt
// of `prompt` tokens: it stops at the end of the model's context of
// `n_ctx` positions (each drawn token but the last takes a position after
// the prompt's). Fails (GenerationError) when the prompt alone fills it.
int cached_sampler_tokens(int64_t n_ctx, std::size_t prompt, int length);
std::shared_ptr<PromptCache> make_prompt_cache();

std::vector<int64_t> sample_sequence(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                     int64_t n_ctx, const Tokenizer& tokenizer, double temperature, int64_t top_k,
                                     double top_p, double repitition_penalty, const std::string& device,
                                     const SamplingControl& control);

std::vector<int64_t> fast_sample_sequence(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                          double temperature, int64_t top_k, double top_p, const std::string& device,
                                          const SamplingControl& control);

// `count` samples decoded together, as generate would decode them one after
// another with the same generator: each step computes the next position of
// every sample in one pass over the weights (decode_step) after one forward
// of the prompt. Sample k draws from its own copy of the generator, moved on
// to where it would begin after k samples (every draw takes the same
// outputs, outputs_per_draw), so each sample's ids are the same as
// generate's; the generator ends where the last sample would. The standard
// sampler's progress is reported once per step of the run.
std::vector<std::vector<int64_t>> generate_together(int count, const GPT2LMHeadModel& model,
                                                   const std::vector<int64_t>& context, int length,
                                                   const Tokenizer& tokenizer, const SamplingSettings& settings,
                                                   const std::string& device, const SamplingControl& control);

std::vector<int64_t> generate(int64_t n_ctx, const GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                              int length, const Tokenizer& tokenizer, double temperature, int64_t top_k,
                              double top_p, double repitition_penalty, const std::string& device, bool is_fast_pattern,
                              const SamplingControl& control);

}  // namespace plumaris

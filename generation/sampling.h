// The two token samplers and generate, which chooses between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plumaris {

class GPT2LMHeadModel;
class BertTokenizer;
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
    std::shared_ptr<RandomSource> random;       // empty: the library's default generator
    // Shared by the samples of one run and one model: the prompt's cache.
    std::shared_ptr<PromptCache> prompt_cache;
    // Re-read the whole window at every step instead of extending the cache
    // (the plain form; the results are the same).
    bool reread_window = false;
};

// A seeded generator, for repeatable runs.
std::shared_ptr<RandomSource> make_random_source(uint64_t seed);
std::shared_ptr<PromptCache> make_prompt_cache();

std::vector<int64_t> sample_sequence(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                     int64_t n_ctx, const BertTokenizer& tokenizer, double temperature, int64_t top_k,
                                     double top_p, double repitition_penalty, const std::string& device,
                                     const SamplingControl& control);

std::vector<int64_t> fast_sample_sequence(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                          double temperature, int64_t top_k, double top_p, const std::string& device,
                                          const SamplingControl& control);

std::vector<int64_t> generate(int64_t n_ctx, const GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                              int length, const BertTokenizer& tokenizer, double temperature, int64_t top_k,
                              double top_p, double repitition_penalty, const std::string& device, bool is_fast_pattern,
                              const SamplingControl& control);

}  // namespace plumaris

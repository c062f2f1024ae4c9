/*
 * Takes a prompt through its checks, one feed and a loop of single-token steps, for one sample or
 * several side by side. A single sample goes through sample_one, which may reuse a prompt fed
 * earlier; generate_together feeds the prompt once and gives each stream its own cache and
 * generator. Both end in decode_run, which steps the streams, reports to the caller and checks for
 * a stop. run_length has to come before caches and generators are made, because it may shorten the
 * length they are sized by.
 */
#include "sampling.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>
#include <unistd.h>

#include <cstdio>

#include "gpt2_model.h"
#include "sample_stream.h"
#include "token_text.h"

namespace plumaris {

// Callers hold this type only by pointer, so they need no ATen header. Two sources made from the
// same seed give the same draws.
class RandomSource {
public:
    explicit RandomSource(uint64_t seed) : generator(at::detail::createCPUGenerator(seed)) {}
    at::Generator generator;
};

// The prompt as the standard sampler fed it for the first sample of a run,
// copied by the others.
class PromptCache {
public:
    bool filled = false;
    PromptState prompt;
};

int cached_sampler_tokens(int64_t n_ctx, std::size_t prompt, int length) {
    // The last drawn token is never fed back, so n new tokens take n - 1 positions after the
    // prompt: hence the + 1. With n_ctx 1024 and a prompt of 1000, room is 25; a prompt of 1024
    // still gets one token, and 1025 throws.
    const int64_t room = n_ctx - static_cast<int64_t>(prompt) + 1;
    if (room < 1) {
        throw GenerationError("The prompt's " + std::to_string(prompt) + " tokens fill the model's context of " +
                              std::to_string(n_ctx) + " positions; the cached sampler has no room to continue. "
                              "Shorten the prompt or use the standard sampler");
    }
    return static_cast<int>(std::min<int64_t>(length, room));
}

std::shared_ptr<RandomSource> make_random_source(uint64_t seed) { return std::make_shared<RandomSource>(seed); }
std::shared_ptr<PromptCache> make_prompt_cache() { return std::make_shared<PromptCache>(); }

namespace {

void check_stop(const SamplingControl& control) {
    // Relaxed order is enough because the flag publishes no other data.
    if (control.stop != nullptr && control.stop->load(std::memory_order_relaxed)) throw GenerationStopped();
}

void require_context(const std::vector<int64_t>& context) {
    if (context.empty()) throw GenerationError("The prompt gives no tokens; the model needs at least one to continue");
}

// The samples of one run, `length` steps of every stream: the one loop both
// samplers and generate_together run. `together` reports each step through
// on_sample_token, one stream through on_token.
void decode_run(const GPT2LMHeadModel& model, std::vector<SampleStream>& streams, int length, bool together,
                const SamplingSettings& settings, const std::string& device, const SamplingControl& control) {
    // These pointers reach into streams, so the vector must not grow while the loop runs.
    std::vector<SampleStream*> all;
    for (auto& stream : streams) all.push_back(&stream);
    // The cached sampler's console progress: its samples do not reach the window's bar.
    const bool show = settings.cached_sampler && ::isatty(STDERR_FILENO) != 0;
    for (int step = 0; step < length; ++step) {
        check_stop(control);
        decode_step(model, all, device);
        if (together && control.on_sample_token) {
            for (std::size_t k = 0; k < streams.size(); ++k) control.on_sample_token(static_cast<int>(k), streams[k].ids());
        }
        if (!together && control.on_token) control.on_token(streams.front().ids());
        if (control.progress && !settings.cached_sampler) {
            // Widened before multiplying so that step * 100 cannot overflow an int. With length 40
            // the reports run 0, 2, 5 and so on up to 97; 100 is never sent.
            control.progress(static_cast<int>(static_cast<int64_t>(step) * 100 / length));
        }
        if (show) std::fprintf(stderr, "\rcached sampler %d/%d", step + 1, length);
    }
    if (show) std::fprintf(stderr, "\n");
}

at::Generator generator_of_run(const SamplingControl& control) {
    // Copying an at::Generator copies a handle, not the state, so draws made through the result
    // move the run's generator on, and the next sample continues from there.
    return control.random ? control.random->generator : at::Generator(at::detail::getDefaultCPUGenerator());
}

// How many new tokens a run of `length` draws, after its checks.
int run_length(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length, int64_t n_ctx,
               const SamplingSettings& settings) {
    require_context(context);
    // The cached sampler is bounded by the model's own context and ignores n_ctx here; the
    // standard one keeps its full length, since its window slides.
    if (settings.cached_sampler) return cached_sampler_tokens(model.n_ctx(), context.size(), length);
    // The window is n_ctx - 1 tokens, so 2 is the least that leaves one to read.
    if (n_ctx < 2) throw GenerationError("The model's context size " + std::to_string(n_ctx) + " leaves no window");
    return length;
}

// One sample continuing `context`, drawn from the run's own generator. The
// standard sampler's prompt is fed once per run when the control shares a
// prompt cache.
std::vector<int64_t> sample_one(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                int64_t n_ctx, const Tokenizer* tokenizer, const SamplingSettings& settings,
                                const std::string& device, const SamplingControl& control) {
    // Returns before the checks, so an empty prompt with nothing to draw does not throw.
    if (length <= 0) return context;
    length = run_length(model, context, length, n_ctx, settings);
    c10::InferenceMode guard;
    // The cache has room for this run's positions only.
    const int64_t positions = static_cast<int64_t>(context.size()) + length;
    PromptState prompt;
    PromptCache* shared = settings.cached_sampler ? nullptr : control.prompt_cache.get();
    const auto window = static_cast<std::size_t>(n_ctx - 1);
    // A stored prompt serves again only with the same ids and window and, if it has logits, enough
    // room in its cache. One with room for 150 positions does not serve a run needing 180, which
    // feeds afresh. The need is capped at the model's context: with 1024 positions, 1000 tokens
    // plus 200 ask for 1024. The model itself is not compared.
    if (shared != nullptr && shared->filled && shared->prompt.ids == context && shared->prompt.window == window &&
        (!shared->prompt.logits.defined() || shared->prompt.cache.key[0].size(1) >= std::min(positions, model.n_ctx()))) {
        prompt = PromptState{context, shared->prompt.cache.copy(), shared->prompt.logits, window};
    } else {
        // A prompt past the window needs no cache: every step re-reads the
        // window, as every step of the re-reading form does. The cached
        // sampler always extends its cache.
        const bool cached = settings.cached_sampler || context.size() <= window;
        const bool feed = settings.cached_sampler || !control.reread_window;
        prompt = feed_prompt(model, context, settings, device, cached ? model.new_cache(positions) : KVCache{}, n_ctx,
                             feed);
        // The copy has to be taken before the stream below receives prompt.cache. An unfed prompt
        // has nothing computed to share.
        if (shared != nullptr && feed) {
            shared->prompt = PromptState{context, prompt.cache.copy(), prompt.logits, prompt.window};
            shared->filled = true;
        }
    }
    std::vector<SampleStream> streams;
    streams.emplace_back(model, tokenizer, prompt, settings, generator_of_run(control), std::move(prompt.cache));
    streams.back().set_reread_window(control.reread_window);
    decode_run(model, streams, length, false, settings, device, control);
    return streams.front().ids();
}

}  // namespace

std::vector<int64_t> sample_sequence(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                     int64_t n_ctx, const Tokenizer& tokenizer, double temperature, int64_t top_k,
                                     double top_p, double repitition_penalty, const std::string& device,
                                     const SamplingControl& control) {
    const SamplingSettings settings{temperature, top_k, top_p, repitition_penalty, false};
    return sample_one(model, context, length, n_ctx, &tokenizer, settings, device, control);
}

std::vector<int64_t> fast_sample_sequence(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                          double temperature, int64_t top_k, double top_p, const std::string& device,
                                          const SamplingControl& control) {
    const SamplingSettings settings{temperature, top_k, top_p, 1.0, true};
    return sample_one(model, context, length, model.n_ctx(), nullptr, settings, device, control);
}

std::vector<std::vector<int64_t>> generate_together(int count, const GPT2LMHeadModel& model,
                                                   const std::vector<int64_t>& context, int length,
                                                   const Tokenizer& tokenizer, const SamplingSettings& settings,
                                                   const std::string& device, const SamplingControl& control) {
    // A negative count gives an empty result instead of wrapping to a huge size; three samples of
    // length 0 give three copies of the prompt.
    if (length <= 0 || count <= 0) {
        return std::vector<std::vector<int64_t>>(static_cast<std::size_t>(std::max(count, 0)), context);
    }
    // The shortened length must be known before the generators are placed. If 100 is cut to 25,
    // sample 2 starts after 50 draws, where one-by-one decoding would reach it, not after 200.
    length = run_length(model, context, length, model.n_ctx(), settings);
    c10::InferenceMode guard;
    std::vector<at::Generator> generators =
        generators_for_samples(generator_of_run(control), count, length, model.config().vocab_size);
    // Every sample's cache has room for this run's positions only.
    PromptState prompt =
        feed_prompt(model, context, settings, device, model.new_cache(static_cast<int64_t>(context.size()) + length));
    std::vector<SampleStream> streams;
    streams.reserve(generators.size());
    // The move waits for the last turn because earlier ones still copy from prompt.cache: three
    // samples make two copies.
    for (std::size_t k = 0; k < generators.size(); ++k) {
        // The last sample keeps the prompt's own cache.
        KVCache cache = k + 1 < generators.size() ? prompt.cache.copy() : std::move(prompt.cache);
        streams.emplace_back(model, tokenizer, prompt, settings, std::move(generators[k]), std::move(cache));
        streams.back().set_reread_window(control.reread_window);
    }
    decode_run(model, streams, length, true, settings, device, control);
    std::vector<std::vector<int64_t>> generated;
    for (const auto& stream : streams) generated.push_back(stream.ids());
    return generated;
}

std::vector<int64_t> generate(int64_t n_ctx, const GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                              int length, const Tokenizer& tokenizer, double temperature, int64_t top_k,
                              double top_p, double repitition_penalty, const std::string& device, bool is_fast_pattern,
                              const SamplingControl& control) {
    // On this path n_ctx, the tokenizer and the penalty go unused.
    if (is_fast_pattern) return fast_sample_sequence(model, context, length, temperature, top_k, top_p, device, control);
    return sample_sequence(model, context, length, n_ctx, tokenizer, temperature, top_k, top_p, repitition_penalty,
                           device, control);
}

}  // namespace plumaris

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

class RandomSource {
public:
    explicit RandomSource(uint64_t seed) : generator(at::detail::createCPUGenerator(seed)) {}
    at::Generator generator;
};

// The prompt's cache and next-token logits, computed by the first sample of
// a run and copied by the others.
class PromptCache {
public:
    std::vector<int64_t> ids;
    KVCache cache;
    at::Tensor logits;  // [V], before any change
};

int cached_sampler_tokens(int64_t n_ctx, std::size_t prompt, int length) {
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

c10::optional<at::Generator> generator_of(const SamplingControl& control) {
    if (control.random) return control.random->generator;
    return c10::nullopt;
}

void check_stop(const SamplingControl& control) {
    if (control.stop != nullptr && control.stop->load(std::memory_order_relaxed)) throw GenerationStopped();
}

void require_context(const std::vector<int64_t>& context) {
    if (context.empty()) throw GenerationError("The prompt gives no tokens; the model needs at least one to continue");
}

}  // namespace

std::vector<int64_t> sample_sequence(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                     int64_t n_ctx, const Tokenizer& tokenizer, double temperature, int64_t top_k,
                                     double top_p, double repitition_penalty, const std::string& device,
                                     const SamplingControl& control) {
    std::vector<int64_t> generated = context;
    if (length <= 0) return generated;
    require_context(context);
    if (n_ctx < 2) throw GenerationError("The model's context size " + std::to_string(n_ctx) + " leaves no window");
    c10::InferenceMode guard;
    const std::size_t window = static_cast<std::size_t>(n_ctx - 1);
    const int64_t unk_id = never_drawn_id(tokenizer);

    std::vector<bool> present;  // ids that occur in generated, for the penalty
    std::vector<int64_t> distinct;
    auto note_present = [&](int64_t id) {
        if (id >= static_cast<int64_t>(present.size())) present.resize(static_cast<std::size_t>(id) + 1, false);
        if (!present[static_cast<std::size_t>(id)]) {
            present[static_cast<std::size_t>(id)] = true;
            distinct.push_back(id);
        }
    };
    for (int64_t id : context) {
        if (id >= 0) note_present(id);
    }

    // While the window still starts at the first id, each step's window is
    // the previous one plus the newest id, so the cache of the previous
    // positions stays valid and only that id is fed. Once the sequence is
    // longer than the window, every position shifts and the window is re-read.
    KVCache cache;
    const int64_t positions = static_cast<int64_t>(context.size()) + length;  // the cache's room: this run's own
    for (int step = 0; step < length; ++step) {
        check_stop(control);
        at::Tensor logits;
        if (!control.reread_window && generated.size() <= window) {
            if (step == 0) {
                PromptCache* shared = control.prompt_cache.get();
                if (shared != nullptr && shared->ids == context && shared->logits.defined() &&
                    shared->cache.key[0].size(1) >= std::min(positions, model.n_ctx())) {
                    cache = shared->cache.copy();
                    logits = shared->logits.clone();
                } else {
                    cache = model.new_cache(positions);
                    logits = model.forward(ids_tensor(generated.data(), generated.size(), device), &cache, true)[0][0];
                    if (shared != nullptr) {
                        shared->ids = context;
                        shared->cache = cache.copy();
                        shared->logits = logits.clone();
                    }
                }
            } else {
                logits = model.forward(ids_tensor(&generated.back(), 1, device), &cache, true)[0][0];
            }
        } else {
            const std::size_t start = generated.size() > window ? generated.size() - window : 0;
            logits = model.forward(ids_tensor(generated.data() + start, generated.size() - start, device), nullptr,
                                   true)[0][0];
        }
        // Dividing by 1 changes nothing, so the default setting skips it.
        if (repitition_penalty != 1.0) {
            const at::Tensor ids = ids_tensor(distinct.data(), distinct.size(), device)[0];
            logits.index_put_({ids}, logits.index({ids}) / repitition_penalty);
        }
        const int64_t next = choose_next(logits, temperature, unk_id, top_k, top_p, generator_of(control));
        generated.push_back(next);
        note_present(next);
        if (control.on_token) control.on_token(generated);
        if (control.progress) control.progress(static_cast<int>(static_cast<int64_t>(step) * 100 / length));
    }
    return generated;
}

std::vector<int64_t> fast_sample_sequence(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                                          double temperature, int64_t top_k, double top_p, const std::string& device,
                                          const SamplingControl& control) {
    std::vector<int64_t> result = context;
    if (length <= 0) return result;
    require_context(context);
    length = cached_sampler_tokens(model.n_ctx(), context.size(), length);
    c10::InferenceMode guard;
    KVCache cache = model.new_cache(static_cast<int64_t>(context.size()) + length);
    if (context.size() > 1) model.forward(ids_tensor(context.data(), context.size() - 1, device), &cache, true);
    int64_t prev = context.back();
    const bool show = ::isatty(STDERR_FILENO) != 0;
    for (int i = 0; i < length; ++i) {
        check_stop(control);
        at::Tensor logits = model.forward(ids_tensor(&prev, 1, device), &cache, true)[0][0];
        prev = choose_next(logits, temperature, -1, top_k, top_p, generator_of(control));
        result.push_back(prev);
        if (control.on_token) control.on_token(result);
        if (show) std::fprintf(stderr, "\rfast sampling %d/%d", i + 1, length);
    }
    if (show) std::fprintf(stderr, "\n");
    return result;
}

std::vector<std::vector<int64_t>> generate_together(int count, int64_t n_ctx, const GPT2LMHeadModel& model,
                                                   const std::vector<int64_t>& context, int length,
                                                   const Tokenizer& tokenizer, double temperature, int64_t top_k,
                                                   double top_p, double repitition_penalty, const std::string& device,
                                                   bool is_fast_pattern, const SamplingControl& control) {
    if (length <= 0 || count <= 0) {
        return std::vector<std::vector<int64_t>>(static_cast<std::size_t>(std::max(count, 0)), context);
    }
    require_context(context);
    if (!is_fast_pattern && n_ctx < 2) {
        throw GenerationError("The model's context size " + std::to_string(n_ctx) + " leaves no window");
    }
    if (is_fast_pattern) length = cached_sampler_tokens(model.n_ctx(), context.size(), length);
    const SamplingSettings settings{temperature, top_k, top_p, repitition_penalty, is_fast_pattern};
    at::Generator base =
        control.random ? control.random->generator : at::Generator(at::detail::getDefaultCPUGenerator());
    std::vector<at::Generator> generators = generators_for_samples(base, count, length, model.config().vocab_size);
    // Every sample's cache has room for this run's positions only.
    PromptState prompt =
        feed_prompt(model, context, settings, device, model.new_cache(static_cast<int64_t>(context.size()) + length));
    std::vector<SampleStream> streams;
    streams.reserve(generators.size());
    for (std::size_t k = 0; k < generators.size(); ++k) {
        // The last sample keeps the prompt's own cache.
        KVCache cache = k + 1 < generators.size() ? prompt.cache.copy() : std::move(prompt.cache);
        streams.emplace_back(model, tokenizer, prompt, settings, std::move(generators[k]), std::move(cache));
        streams.back().set_reread_window(control.reread_window);
    }
    std::vector<SampleStream*> all;
    for (auto& stream : streams) all.push_back(&stream);

    const bool show = is_fast_pattern && ::isatty(STDERR_FILENO) != 0;
    for (int step = 0; step < length; ++step) {
        check_stop(control);
        decode_step(model, all, device);
        if (control.on_sample_token) {
            for (std::size_t k = 0; k < streams.size(); ++k) control.on_sample_token(static_cast<int>(k), streams[k].ids());
        }
        if (control.progress && !is_fast_pattern) control.progress(static_cast<int>(static_cast<int64_t>(step) * 100 / length));
        if (show) std::fprintf(stderr, "\rfast sampling %d/%d", step + 1, length);
    }
    if (show) std::fprintf(stderr, "\n");
    std::vector<std::vector<int64_t>> generated;
    for (const auto& stream : streams) generated.push_back(stream.ids());
    return generated;
}

std::vector<int64_t> generate(int64_t n_ctx, const GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                              int length, const Tokenizer& tokenizer, double temperature, int64_t top_k,
                              double top_p, double repitition_penalty, const std::string& device, bool is_fast_pattern,
                              const SamplingControl& control) {
    if (is_fast_pattern) return fast_sample_sequence(model, context, length, temperature, top_k, top_p, device, control);
    return sample_sequence(model, context, length, n_ctx, tokenizer, temperature, top_k, top_p, repitition_penalty,
                           device, control);
}

}  // namespace plumaris

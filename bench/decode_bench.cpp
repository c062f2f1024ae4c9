// plumaris-decode-bench: where a token's time goes. The single-token step
// against what the machine's memory gives (passes over a large buffer, and
// the step's own reads without arithmetic), the batched forward against
// BLAS on the same shapes, and optionally the tensor library's step.
#include <CLI/CLI.hpp>

#include <ATen/ATen.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "gpt2_model.h"
#include "huge_page_memory.h"
#include "language_model.h"
#include "run.h"
#include "row_products.h"
#include "stored_matrix.h"
#include "thread_pool.h"
#include "load_tokenizer.h"
#include "vector_ops.h"

namespace plumaris {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Passes reading a buffer far larger than the caches with the step's
// threads: the machine's read bandwidth. The buffer is in huge pages and on
// cache lines like the model's weights, so that the passes read as fast as
// the step's own reads can.
class MachineReads {
public:
    MachineReads()
        : storage_(HugePageMemory::map(static_cast<std::size_t>(kFloats) * sizeof(float), true, "the bandwidth test")
                       ->tensor(0, {kFloats}, at::kFloat)) {}

    static constexpr double bytes() { return static_cast<double>(kFloats) * sizeof(float); }

    // One pass; its time in seconds.
    double pass() {
        const float* buffer = storage_.data_ptr<float>();
        const auto pool = ThreadPool::shared();
        const int64_t slice = (kFloats + pool->size() - 1) / pool->size();
        sums_.resize(static_cast<std::size_t>(pool->size()));
        const auto t0 = Clock::now();
        pool->run([&](int t) {
            const int64_t begin = std::min(kFloats, t * slice);
            sums_[static_cast<std::size_t>(t)] = kernels::sum(buffer + begin, std::min(kFloats, begin + slice) - begin);
        });
        const double seconds = seconds_since(t0);
        volatile float keep = sums_[0];
        (void)keep;
        return seconds;
    }

    // The best of eight passes, in GB/s.
    double best_gbs() {
        double best = 0.0;
        for (int i = 0; i < 8; ++i) best = std::max(best, bytes() / pass() / 1e9);
        return best;
    }

private:
    static constexpr int64_t kFloats = int64_t(1) << 27;  // 512 MiB
    at::Tensor storage_;
    std::vector<float> sums_;
};

// GFLOP/s of the batched forward on `tokens` positions, and of the BLAS
// matrix products of the same shapes in float32.
std::pair<double, double> batched_gflops(const GPT2LMHeadModel& model, int64_t tokens) {
    const auto& c = model.config();
    tokens = std::min(tokens, c.n_ctx);
    const int64_t E = c.n_embd, V = c.vocab_size;
    const std::vector<std::pair<int64_t, int64_t>> shapes = {{E, 3 * E}, {E, E}, {E, 4 * E}, {4 * E, E}};
    double flops = 2.0 * static_cast<double>(tokens) * static_cast<double>(V * E);
    for (const auto& [in, out] : shapes) flops += 2.0 * static_cast<double>(tokens * in * out * c.n_layer);
    const at::Tensor ids = at::randint(V, {1, tokens}, at::kLong);
    model.forward(ids);  // warm
    auto t0 = Clock::now();
    model.forward(ids);
    const double forward = flops / seconds_since(t0) / 1e9;

    std::vector<std::pair<at::Tensor, at::Tensor>> operands;
    for (const auto& [in, out] : shapes) operands.emplace_back(at::randn({tokens, in}), at::randn({in, out}));
    const at::Tensor x = at::randn({tokens, E}), head = at::randn({V, E});
    const auto products = [&] {
        for (int64_t l = 0; l < c.n_layer; ++l) {
            for (const auto& [a, b] : operands) at::mm(a, b);
        }
        at::mm(x, head.t());
    };
    products();
    t0 = Clock::now();
    products();
    return {forward, flops / seconds_since(t0) / 1e9};
}

// The single-token step alone, as the standard sampler takes it: the prompt
// through the batched forward, then `length` positions one at a time on the
// same cache (the ids do not change a step's cost), without the sampling
// and text assembly around it. With `machine`, one pass of it runs before
// every `kTokensPerPass` tokens, outside the step's time, so that the step
// and the machine are measured over the same minutes. The token after a
// pass is not timed: the pass empties the caches and the address
// translations, which decoding alone does not.
struct StepTiming {
    double ms = 0.0;           // a timed token
    double cache_bytes = 0.0;  // of the key/value cache read, a timed token on average
    double machine_gbs = 0.0;  // over the passes between the tokens
    int passes = 0;
    // The median over the stretches between passes of each stretch's own
    // ratio, its weights' bytes a second to the pass just before it: on a
    // machine whose bandwidth moves within seconds, a slow minute moves one
    // stretch's ratio instead of both means.
    double median_ratio = 0.0;
};

constexpr int kTokensPerPass = 10;

StepTiming time_step(const GPT2LMHeadModel& model, const std::vector<int64_t>& context, int length,
                     MachineReads* machine = nullptr) {
    KVCache cache = model.new_cache();
    model.forward(at::tensor(context).view({1, -1}), &cache, true);
    const int steps = static_cast<int>(std::min<int64_t>(length, model.n_ctx() - cache.length));
    // A step at position p reads the keys and values of positions 0..p.
    const double row_bytes = 2.0 * static_cast<double>(cache.key.size()) *
                             static_cast<double>(cache.key[0].size(0) * cache.key[0].size(2) * cache.key[0].element_size());
    const double weight_bytes = static_cast<double>(model.weight_bytes_per_token());
    StepTiming timing;
    double step_seconds = 0.0, pass_seconds = 0.0;
    int timed = 0;
    std::vector<double> ratios;
    double last_pass = 0.0, stretch_seconds = 0.0;  // the stretch since the last pass
    int stretch_steps = 0;
    const auto close_stretch = [&] {
        if (stretch_steps > 0) ratios.push_back(weight_bytes * stretch_steps / stretch_seconds / (MachineReads::bytes() / last_pass));
        stretch_seconds = 0.0;
        stretch_steps = 0;
    };
    for (int i = 0; i < steps; ++i) {
        const bool after_pass = machine != nullptr && i % kTokensPerPass == 0;
        if (after_pass) {
            close_stretch();
            last_pass = machine->pass();
            pass_seconds += last_pass;
            ++timing.passes;
        }
        const int64_t id = context[static_cast<std::size_t>(i) % context.size()];
        const double position_bytes = row_bytes * static_cast<double>(cache.length + 1);
        const auto t0 = Clock::now();
        model.forward(at::tensor({id}).view({1, 1}), &cache, true);
        if (!after_pass) {
            const double seconds = seconds_since(t0);
            step_seconds += seconds;
            stretch_seconds += seconds;
            ++stretch_steps;
            timing.cache_bytes += position_bytes;
            ++timed;
        }
    }
    if (machine != nullptr) close_stretch();
    timing.ms = step_seconds * 1000.0 / std::max(1, timed);
    timing.cache_bytes /= std::max(1, timed);
    if (timing.passes > 0) timing.machine_gbs = MachineReads::bytes() * timing.passes / pass_seconds / 1e9;
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        const std::size_t n = ratios.size();
        timing.median_ratio = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2.0;
    }
    return timing;
}

// What the memory gives the step's own reads: every matrix of a step read
// in the step's order and the step's row slices on the same threads, with
// no arithmetic; the mean of `passes` passes, like the step's mean over its
// tokens. Short of the machine's noise, the step cannot be faster than this.
double step_reads_gbs(const GPT2LMHeadModel& model, int passes) {
    const std::vector<StoredMatrix> matrices = model.step_matrices();
    const auto pool = ThreadPool::shared();
    std::atomic<uint64_t> folded{0};
    const auto one_pass = [&] {
        for (const StoredMatrix& m : matrices) {
            parallel_slices(*pool, m.rows(), 16, [&](int64_t r0, int64_t r1) { folded ^= m.read_rows(r0, r1); });
        }
    };
    one_pass();
    const auto t0 = Clock::now();
    for (int pass = 0; pass < passes; ++pass) one_pass();
    const double seconds = seconds_since(t0) / passes;
    volatile uint64_t keep = folded.load();
    (void)keep;
    // The same bytes as the step's figure (its small vectors, under 0.1%, are
    // counted but not read here), so the two compare as times.
    return static_cast<double>(model.weight_bytes_per_token()) / seconds / 1e9;
}

struct Options {
    std::string model;
    int length = 200;
    std::string prompt = "星辰中我们再次哭泣";
    bool library_step = false;
    int threads = 0;
};

void run(const Options& o) {
    set_compute_threads(o.threads);
    const std::unique_ptr<Tokenizer> loaded_tokenizer = load_tokenizer(o.model);
    const Tokenizer& tokenizer = *loaded_tokenizer;
    const auto model = load_language_model(o.model, "cpu");
    check_vocabulary_fits(tokenizer, *model);
    const std::vector<int64_t> context = prompt_ids(tokenizer, o.prompt);
    const double mb = static_cast<double>(model->weight_bytes_per_token()) / 1e6;
    std::printf("weights per token:    %8.1f MB  (%s, kernels for %s, %d threads)\n", mb,
                model->stored_dtype().empty() ? "pytorch_model.bin" : model->stored_dtype().c_str(),
                kernels::target_name(), ThreadPool::shared()->size());
    time_step(*model, context, 16);  // the weights' pages and the pool's threads, once
    MachineReads machine_reads;
    const double machine_before = machine_reads.best_gbs();
    const double step = time_step(*model, context, o.length).ms;
    const double effective = mb / step;  // MB per ms is GB/s
    std::printf("single-token step:    %8.2f ms/token  (%.2f GB/s of weights)\n", step, effective);
    const double reads = step_reads_gbs(*model, 30);
    std::printf("the step's reads alone: %6.2f GB/s  (its matrices in its order and slices, no arithmetic, mean of 30 "
                "passes); the step reaches %.0f%% of it\n",
                reads, 100.0 * effective / reads);
    if (o.library_step) {
        model->set_single_token_kernels(false);
        const double library = time_step(*model, context, o.length).ms;
        model->set_single_token_kernels(true);
        std::printf("tensor library step:  %8.2f ms/token  (%.2f GB/s)\n", library, mb / library);
    }
    const auto [forward, blas] = batched_gflops(*model, 128);
    std::printf("batched forward:      %8.1f GFLOP/s on 128 positions  (float32 BLAS on the same shapes: %.1f GFLOP/s, "
                "%.2fx)\n",
                forward, blas, forward / blas);
    // The higher of two readings: a low one would flatter the step.
    const double machine = std::max(machine_before, machine_reads.best_gbs());
    std::printf("machine read bandwidth: %6.2f GB/s  (best pass); the step reaches %.0f%% of it\n", machine,
                100.0 * effective / machine);
    // Both as means over the same minutes: the step with a pass before
    // every kTokensPerPass of its tokens.
    const StepTiming paired = time_step(*model, context, o.length, &machine_reads);
    if (paired.passes == 0 || paired.ms == 0.0) return;  // the prompt left no room
    const double paired_gbs = mb / paired.ms;
    std::printf("step between passes:  %8.2f ms/token  (%.2f GB/s); machine %.2f GB/s over the %d passes between its "
                "tokens; the step reaches %.0f%% of it (median of each stretch against the pass before it: %.0f%%)\n",
                paired.ms, paired_gbs, paired.machine_gbs, paired.passes, 100.0 * paired_gbs / paired.machine_gbs,
                100.0 * paired.median_ratio);
    const double cache_mb = paired.cache_bytes / 1e6;
    std::printf("key/value cache read: %8.1f MB/token on average; weights and cache together %.2f GB/s, %.0f%% of the "
                "machine between passes\n",
                cache_mb, (mb + cache_mb) / paired.ms, 100.0 * (mb + cache_mb) / paired.ms / paired.machine_gbs);
}

}  // namespace
}  // namespace plumaris

int main(int argc, char** argv) {
    CLI::App app("Where a token's time goes: the single-token step against the machine's memory", "plumaris-decode-bench");
    plumaris::Options o;
    app.add_option("--model", o.model, "Model directory")->required();
    app.add_option("--length", o.length, "New tokens")->capture_default_str();
    app.add_option("--prompt", o.prompt, "Prompt")->capture_default_str();
    app.add_option("--threads", o.threads, plumaris::threads_flag_help())->capture_default_str()->check(CLI::Range(0, plumaris::kMaxComputeThreads));
    app.add_flag("--library-step", o.library_step, "Also time the tensor library's single-token step");
    CLI11_PARSE(app, argc, argv);
    try {
        plumaris::run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plumaris-decode-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

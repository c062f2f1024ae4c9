/*
 * Times one model from loading to sampling and prints a figure for each stage. Registration fills
 * a shared BenchOptions that the callback keeps, and the work happens when that callback runs. The
 * callback loads the tokenizer and model first, then either times the prompt's forward alone and
 * returns, or goes through the samplers and ends with runs of several samples. The timed
 * generations share one SamplingControl, and so one random source, which is why the order of the
 * stages is part of the result.
 */
#include <CLI/CLI.hpp>
#include <sys/resource.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "commands.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "model_choice.h"
#include "option_bounds.h"
#include "run.h"
#include "sampling.h"
#include "load_tokenizer.h"

namespace plumaris::cli {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// On Linux ru_maxrss is in units of 1024 bytes, so this gives binary megabytes. It is a high-water
// mark that does not fall when memory is freed: a later reading covers everything before it, and
// the difference of two readings is the growth of the peak, not the memory in use.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct BenchOptions {
    std::shared_ptr<ModelChoice> model;
    int length = 200;
    std::string prompt = "星辰中我们再次哭泣";
    bool skip_reread = false;
    int threads = 0;
    int samples = 4;
    int rounds = 3;
    bool prompt_only = false;
};

}  // namespace

void add_bench_command(CLI::App& app) {
    auto* cmd = app.add_subcommand("bench", "Time loading, each sampler on one sample, and the memory it takes");
    // The options below are bound to fields of this object and are written during parsing, after
    // this function has returned. The callback's copy of the pointer keeps the object alive until
    // then.
    auto o = std::make_shared<BenchOptions>();
    o->model = ModelChoice::add_to(*cmd, "Model directory");
    cmd->add_option("--length", o->length, "New tokens")->capture_default_str()->check(CLI::Range(1, kMaxLength));
    cmd->add_option("--prompt", o->prompt, "Prompt")->capture_default_str();
    cmd->add_option("--threads", o->threads, threads_flag_help())->capture_default_str()->check(CLI::Range(0, kMaxComputeThreads));
    cmd->add_flag("--skip-reread", o->skip_reread, "Leave out the plain sampler that re-reads the window");
    cmd->add_option("--samples", o->samples, "Samples of the run timed one after another and together")
        ->capture_default_str()
        ->check(CLI::Range(1, kMaxSamples));
    cmd->add_option("--rounds", o->rounds, "Rounds of the run, the two ways alternating")
        ->capture_default_str()
        ->check(CLI::Range(1, kMaxRounds));
    cmd->add_flag("--prompt-only", o->prompt_only,
                  "Time only the prompt's forward: the median of --rounds forwards after one more");
    cmd->callback([o] {
        const std::string dir = o->model->directory();
        set_compute_threads(o->threads);
        // Must be read before the tokenizer and model load, since it is the base the model's
        // memory growth is measured from.
        const double before = peak_rss_mb();
        const auto start = Clock::now();
        const std::unique_ptr<Tokenizer> loaded_tokenizer = load_tokenizer(dir);
        const Tokenizer& tokenizer = *loaded_tokenizer;
        const auto model = load_language_model(dir, "cpu");
        check_vocabulary_fits(tokenizer, *model);
        std::printf("compute threads:      %8d\n", compute_threads());
        std::printf("model load:           %8.3f s  (%s)\n", seconds_since(start), model->weights_file().c_str());
        // Decimal megabytes here, while peak_rss_mb gives binary ones; the factor 1.048576 in the
        // print below brings the two together. A growth of 500 binary MB over a file of 524.288 MB
        // prints as 1.00x.
        const double file_mb = static_cast<double>(std::filesystem::file_size(model->weights_file())) / 1e6;
        std::printf("peak memory so far:   %8.1f MB  (%.1f MB before loading; the model added %.2fx its %.1f MB file)\n",
                    peak_rss_mb(), before, (peak_rss_mb() - before) * 1.048576 / file_mb, file_mb);
        const std::vector<int64_t> context = prompt_ids(tokenizer, o->prompt);
        std::printf("prompt tokens:        %8zu\n", context.size());
        std::printf("new tokens:           %8d\n", o->length);

        if (o->prompt_only) {
            // A forward first, for the weights' first touch and the threads'
            // start, then the rounds, each on a fresh cache as a run's is.
            std::vector<double> times;
            const at::Tensor ids = at::tensor(context).view({1, -1});
            // The bound is inclusive because round 0 is run but not recorded: with --rounds 3
            // there are four forwards and three times. The option's minimum of 1 keeps the list
            // from being empty, which front(), back() and the median rely on.
            for (int round = 0; round <= o->rounds; ++round) {
                // Made before the clock starts, and sized to the prompt alone since no new tokens
                // follow.
                KVCache cache = model->new_cache(static_cast<int64_t>(context.size()));
                const auto t0 = Clock::now();
                model->forward(ids, &cache, true);
                if (round > 0) times.push_back(seconds_since(t0) * 1000.0);
            }
            // The median is read at index size / 2 of the sorted times, so an even count takes the
            // upper of the two middle values: index 2 of 4.
            std::sort(times.begin(), times.end());
            std::printf("prompt forward:       %8.2f ms  (median of %d; %.2f to %.2f)\n", times[times.size() / 2],
                        o->rounds, times.front(), times.back());
            std::printf("peak memory:          %8.1f MB\n", peak_rss_mb());
            return;
        }

        SamplingControl control;
        control.random = make_random_source(1);
        // The cached sampler feeds the prompt and every new id but the last
        // into the context, so it takes at most this many.
        const int cached_length =
            static_cast<int>(std::min<int64_t>(o->length, model->n_ctx() - static_cast<int64_t>(context.size()) + 1));
        // Captures control by reference and changes its reread_window, so the setting outlasts the
        // call. The later runs set it again for themselves.
        const auto time_per_token = [&](bool fast, bool reread) {
            control.reread_window = reread;
            // With a context of 1024 positions and a prompt of 9 tokens, the cached sampler has
            // room for 1016 new ones: 9 + 1015 ids are fed and the last is not. The time is
            // divided by the length really asked for, so a shortened run still compares per token.
            const int length = fast ? cached_length : o->length;
            const auto t0 = Clock::now();
            generate(model->n_ctx(), *model, context, length, tokenizer, 1.0, 8, 0.0, 1.0, "cpu", fast, control);
            return seconds_since(t0) * 1000.0 / std::max(1, length);
        };
        // One short run first: the first touch of the weights' pages and the
        // pool's threads starting are not a token's cost.
        generate(model->n_ctx(), *model, context, 16, tokenizer, 1.0, 8, 0.0, 1.0, "cpu", true, control);
        {
            // Unlike the --prompt-only path, this cache is made without a size. The block ends its
            // life before the samplers are timed.
            KVCache cache = model->new_cache();
            const auto t0 = Clock::now();
            model->forward(at::tensor(context).view({1, -1}), &cache, true);
            std::printf("prompt forward:       %8.2f ms\n", seconds_since(t0) * 1000.0);
        }
        // Kept as the base for the re-reading sampler's ratio. At 50 ms per token the line shows
        // 20.0 tokens/s.
        const double standard = time_per_token(false, false);
        std::printf("standard sampler:     %8.2f ms/token  (%.1f tokens/s)\n", standard, 1000.0 / standard);
        if (!o->skip_reread) {
            const double reread = time_per_token(false, true);
            std::printf("re-reading sampler:   %8.2f ms/token  (%.1fx the standard sampler)\n", reread, reread / standard);
        }
        const double cached = time_per_token(true, false);
        std::printf("cached sampler:       %8.2f ms/token  (%.1f tokens/s)", cached, 1000.0 / cached);
        if (cached_length < o->length) std::printf("  (%d tokens: the context's room)", cached_length);
        std::printf("\n");
        // A run of several samples, one after another and together,
        // alternating in rounds; the median of each.
        std::vector<double> apart, together;
        for (int round = 0; round < o->rounds; ++round) {
            // Both ways run within the same round, so a slow drift of the machine's speed falls on
            // both rather than on one.
            for (const bool at_once : {false, true}) {
                control.reread_window = false;
                const auto t0 = Clock::now();
                if (at_once) {
                    generate_together(o->samples, *model, context, o->length, tokenizer, kSamplingDefaults, "cpu",
                                      control);
                } else {
                    for (int k = 0; k < o->samples; ++k) {
                        generate(model->n_ctx(), *model, context, o->length, tokenizer, 1.0, 8, 0.0, 1.0, "cpu", false,
                                 control);
                    }
                }
                (at_once ? together : apart).push_back(seconds_since(t0) * 1000.0 / (o->samples * o->length));
            }
        }
        // Takes the vector by value, so sorting leaves the caller's order alone. The empty case
        // returns 0 instead of reading past the end.
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        // The ratio is time apart over time together, so above 1 means decoding together is
        // faster: 40 ms against 10 ms prints 4.00x.
        std::printf("run of %d samples:    %8.2f ms/token one after another, %.2f together: %.2fx  (median of %d "
                    "rounds, alternating)\n",
                    o->samples, median(apart), median(together), median(apart) / median(together), o->rounds);
        std::printf("peak memory:          %8.1f MB\n", peak_rss_mb());
    });
}

}  // namespace plumaris::cli

/*
 * Turns the command line into one run of the engine and connects that run to the terminal. The
 * callback settles the prompt, loads the model, fills a RunHooks with the ways to stop, seed and
 * show the run, and hands everything to analyse. A prompt given as text is checked before loading,
 * while one taken from a draft has to wait for the tokenizer and the context size. The hooks refer
 * to locals of the callback, which therefore have to outlive the call to analyse.
 */
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "arg.h"
#include "commands.h"
#include "interrupt.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "live_sample.h"
#include "model_choice.h"
#include "option_bounds.h"
#include "run.h"
#include "sampling_options.h"
#include "tokenization_bert.h"

namespace plumaris::cli {
namespace {

struct GenerateOptions {
    std::shared_ptr<ModelChoice> model;
    Arg settings;
    // Left empty when --seed is not given, which keeps a seed of 0 distinct from no seed.
    std::optional<uint64_t> seed;
    int threads = 0;
    bool one_by_one = false;
    std::string prompt_file;
    std::string read = "last-line";
};

}  // namespace

void add_generate_command(CLI::App& app) {
    auto* cmd = app.add_subcommand("generate", "Write samples continuing a prompt, as the window's run does");
    auto o = std::make_shared<GenerateOptions>();
    // A reference into the shared options, so the fields bound through it stay valid as long as
    // the callback holds o.
    Arg& s = o->settings;
    o->model = ModelChoice::add_to(*cmd, "Model directory (config.json, weights, and vocab.txt or vocab.json with merges.txt)");
    auto* prompt = cmd->add_option("--prompt", s.prefix, "Text to continue")->capture_default_str();
    cmd->add_option("--prompt-file", o->prompt_file, "A draft to continue, read as --read says (UTF-8)")
        ->excludes(prompt);
    cmd->add_option("--read", o->read,
                    "What of the --prompt-file draft the model reads: last-line, or draft (the end of the whole draft "
                    "that leaves room for the new tokens)")
        ->check(CLI::IsMember({"last-line", "draft"}))
        ->capture_default_str();
    cmd->add_option("--length", s.length, "New tokens per sample")->capture_default_str()->check(CLI::Range(1, kMaxLength));
    cmd->add_option("--samples", s.nsamples, "Number of samples")->capture_default_str()->check(CLI::Range(1, kMaxSamples));
    add_sampling_options(*cmd, s);
    cmd->add_option("--seed", o->seed, "Seed of the random generator, for repeatable samples");
    cmd->add_option("--threads", o->threads, threads_flag_help())->capture_default_str()->check(CLI::Range(0, kMaxComputeThreads));
    cmd->add_flag("--one-by-one", o->one_by_one,
                  "Decode the samples one after another instead of together (the same output, slower)");
    cmd->callback([o] {
        Arg& settings = o->settings;
        std::string draft;
        // The file is read before the model loads, so an unreadable path fails without that wait.
        if (!o->prompt_file.empty()) {
            std::ifstream in(o->prompt_file, std::ios::binary);
            if (!in) throw std::runtime_error("Cannot read the draft " + o->prompt_file);
            draft.assign(std::istreambuf_iterator<char>(in), {});
            // Any text that is not empty would do: it carries the prompt past the check below.
            settings.prefix = "-";  // set from the draft once the model is loaded
        }
        if (settings.prefix.empty()) throw std::runtime_error("The prompt is empty: give --prompt TEXT");

        set_compute_threads(o->threads);  // before loading, which computes on them too
        const RunResources resources = o->model->load();
        if (!o->prompt_file.empty()) {
            bool shortened = false;
            const bool last_line = o->read != "draft";
            // The requested length goes in along with the context size because the draft reading
            // has to leave room for the new tokens. This replaces the placeholder prefix.
            settings.prefix = prompt_of_draft(*resources.tokenizer, draft,
                                              last_line ? DraftReading::LastLine : DraftReading::Draft,
                                              resources.model->n_ctx(), settings.length, &shortened);
            if (settings.prefix.empty()) throw std::runtime_error("The draft holds no text: nothing to continue");
            // With --read draft, cutting the text to its end is what was asked for, so the notice
            // is kept for last-line, where the user expects the whole line to be read.
            if (shortened && last_line) {
                std::fprintf(stderr,
                             "plumaris-cli: the draft's last line is longer than the model's context of %lld "
                             "positions: the model reads its end\n",
                             static_cast<long long>(resources.model->n_ctx()));
            }
        }

        // Created after loading, so Ctrl-C during the load still acts as it did before. hooks.stop
        // points at this object's flag, so the watch must live until analyse returns.
        const InterruptWatch interrupt;
        RunHooks hooks;
        hooks.resources = [&resources] { return resources; };
        hooks.stop = &interrupt.flag();
        hooks.one_by_one = o->one_by_one;
        // Without --seed the hook is left as it was constructed.
        if (o->seed) hooks.random = make_random_source(*o->seed);
        // On a terminal the first sample shows as it is written, which also
        // shows how far the run is; else a bar on a terminal's standard error.
        std::optional<LiveSample> live;
        // Standard output is tested first: when both streams are terminals the live text is used
        // and no bar is drawn, so the two do not write over each other.
        if (::isatty(STDOUT_FILENO) != 0) {
            live.emplace(std::cout);
            hooks.partial = [&live](const std::string& text) { live->show(text); };
        } else if (::isatty(STDERR_FILENO) != 0) {
            hooks.progress = [](int percent) {
                // The bar has 30 cells, so 50 percent gives 15 marks and 15 spaces. The percentage
                // must stay within 0 to 100, or one of the two counts turns negative and becomes a
                // huge size in the cast.
                const int filled = percent * 30 / 100;
                std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                             std::string(static_cast<std::size_t>(30 - filled), ' ').c_str(), percent);
            };
            // Blanks the bar before a result is printed. The bar takes 37 columns (32 with its
            // brackets, a space, three digits and the percent sign), so 40 spaces cover it.
            hooks.result = [](const std::string&) { std::fprintf(stderr, "\r%40s\r", ""); };
        }
        hooks.note = [](const std::string& text) { std::fprintf(stderr, "plumaris-cli: %s\n", text.c_str()); };
        int generated = 0;
        // With a live sample the output must go through its stream, which drops what the terminal
        // already shows; written straight to std::cout, the first sample would appear twice.
        analyse(settings, generated, hooks, live ? live->out() : std::cout);
    });
}

}  // namespace plumaris::cli

/*
 * Generates a run of samples and measures how well they keep the classical form. The callback
 * loads the model once, then runs analyse once per seed, takes each text through the result hook
 * and adds its counts to one shared PoemForm. The shares are computed after the last sample, so
 * they weigh every line and poem alike and are not averages of per-sample shares.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "arg.h"
#include "commands.h"
#include "language_model.h"
#include "model_choice.h"
#include "option_bounds.h"
#include "poem_form.h"
#include "run.h"
#include "sampling.h"
#include "tokenization_bert.h"

namespace plumaris::cli {
namespace {

struct PoemFormOptions {
    std::shared_ptr<ModelChoice> model;
    std::string prompt = "春风";
    int samples = 20;
    int length = 100;
    uint64_t seed = 1;
    int threads = 0;
    bool show = false;
};

}  // namespace

void add_poem_form_command(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "poem-form",
        "Generate samples as the window does (one per seed) and print the share of their lines of 5 or 7 "
        "characters and of their poems whose even lines rhyme");
    // The options are written during parsing and read by the callback, both after this function
    // has returned; the callback's copy of the pointer keeps them alive.
    auto o = std::make_shared<PoemFormOptions>();
    o->model = ModelChoice::add_to(*cmd, "Model directory (config.json, weights, and vocab.txt or vocab.json with merges.txt)");
    cmd->add_option("--prompt", o->prompt, "Text to continue")->capture_default_str();
    cmd->add_option("--samples", o->samples, "Samples, with the seeds --seed, --seed + 1, ...")
        ->capture_default_str()
        ->check(CLI::Range(1, kMaxSamples));
    cmd->add_option("--length", o->length, "New tokens per sample")->capture_default_str()->check(CLI::Range(1, kMaxLength));
    cmd->add_option("--seed", o->seed, "Seed of the first sample")->capture_default_str();
    cmd->add_option("--threads", o->threads, threads_flag_help())->capture_default_str()->check(CLI::Range(0, kMaxComputeThreads));
    cmd->add_flag("--show", o->show, "Also print each sample");
    cmd->callback([o] {
        set_compute_threads(o->threads);  // before loading, which computes on them too
        const RunResources resources = o->model->load();
        const RhymeTable rhymes;

        PoemForm form;
        for (int i = 0; i < o->samples; ++i) {
            Arg settings;  // the window's settings, one sample per seed
            settings.prefix = o->prompt;
            settings.length = o->length;
            settings.nsamples = 1;
            std::string text;
            RunHooks hooks;
            // Hands each sample the resources loaded before the loop.
            hooks.resources = [&resources] { return resources; };
            // With --seed 5 and --samples 3 the seeds are 5, 6 and 7, so any one sample can be
            // repeated alone by giving its own seed.
            hooks.random = make_random_source(o->seed + static_cast<uint64_t>(i));
            hooks.result = [&text](const std::string& t) { text = t; };
            // What analyse writes to its stream is dropped; the text arrives through the result
            // hook.
            std::ostringstream ignored;
            int generated = 0;
            analyse(settings, generated, hooks, ignored);
            if (o->show) std::cout << "--- seed " << o->seed + static_cast<uint64_t>(i) << "\n" << text << "\n";
            measure_poem_form(text, rhymes, form);
        }
        // A count of zero gives 0.0 instead of a division by zero. The 100.0 comes first so that
        // the division is not an integer one: 3 of 8 gives 37.5.
        const auto share = [](int part, int whole) { return whole ? 100.0 * part / whole : 0.0; };
        std::printf("lines of 5 or 7 characters: %d of %d (%.1f%%)\n", form.regular_lines, form.lines,
                    share(form.regular_lines, form.lines));
        std::printf("poems whose even lines rhyme: %d of %d (%.1f%%)\n", form.rhyming_poems, form.poems,
                    share(form.rhyming_poems, form.poems));
    });
}

}  // namespace plumaris::cli

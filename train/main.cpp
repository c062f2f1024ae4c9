// plumaris-train: make a model variant from a corpus.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "variants.h"
#include "compute_threads.h"
#include "exit_status.h"
#include "plumaris_version.h"
#include "trainer.h"

namespace {

// Ctrl-C and SIGTERM end training before its next step, so that the model's
// staging directory is removed; a second one ends the program at once.
std::atomic<bool> stop_requested{false};

// Does no more than set the flag and restore the default action, as little else is allowed in a
// signal handler. The training loop polls the flag and throws, so destructors run normally. The
// reset covers the received signal alone: SIGINT followed by SIGTERM sets the flag again.
void request_stop(int signal) {
    stop_requested = true;
    std::signal(signal, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
    using plumaris::train::TrainOptions;
    TrainOptions o;
    // Taken from argv before parsing, because the README records the command line.
    for (int i = 0; i < argc; ++i) o.command += (i ? " " : "") + std::string(argv[i]);
    CLI::App app(
        "Train a GPT-2 model on UTF-8 text and write a directory (config.json, model.safetensors, vocab.txt, "
        "README.md) that Plumaris loads as a model variant.\n\n"
        "Documents in a corpus file are separated by a line holding only \"%\" (the fortune format) or by two "
        "empty lines; line breaks inside a document are learned as [SEP], document starts as [CLS]. Terminal "
        "colour codes are removed. A byte-level BPE model continued with --from (GPT-2's vocab.json and "
        "merges.txt) keeps its tokenizer: documents start with <|endoftext|> and keep their line breaks.",
        "plumaris-train");
    app.set_version_flag("--version", std::string("plumaris-train ") + PLUMARIS_VERSION);
    // Takes one or more files, and is required with --evaluate too, where it names the text to
    // measure.
    app.add_option("--corpus", o.corpus, "UTF-8 corpus files")->required()->expected(1, -1);
    app.add_option("--val-corpus", o.val_corpus, "Held-out UTF-8 files for the validation loss (instead of --val-fraction)");
    // Not marked required here, since two other options can stand in for it; the check follows
    // after parsing.
    app.add_option("--out", o.out,
                   "Directory to write (required unless --evaluate or --variant): a new one, an empty one, or a "
                   "model this program wrote there before");
    std::string variant;
    auto* variant_option =
        app.add_option("--variant", variant,
                       "Write the model as this variant (its name as the window shows it, or its prefix) in your data "
                       "directory, where the window looks first")
            ->check(CLI::Validator([](std::string& name) { return plumaris::check_variant_name(name); },
                                   "VARIANT", "variant name"));
    auto* out_option = app.get_option("--out");
    // Makes the parser itself reject a command line that gives both options.
    variant_option->excludes(out_option);
    std::string evaluate;
    app.add_option("--evaluate", evaluate,
                   "Train nothing: print the loss of this model directory on the corpus, read with its own vocabulary");
    app.add_option("--from", o.from,
                   "Continue this model directory (its sizes are kept): a WordPiece model with the corpus' own "
                   "vocabulary, a byte-level BPE model with its own tokenizer, whose files are copied");
    // The four size options apply to a fresh model; with --from the sizes come from the loaded
    // checkpoint's config. The defaults shown in the help are the values TrainOptions holds at
    // this point.
    app.add_option("--layers", o.layers, "Transformer blocks")->capture_default_str();
    app.add_option("--width", o.width, "Embedding width")->capture_default_str();
    app.add_option("--heads", o.heads, "Attention heads")->capture_default_str();
    app.add_option("--context", o.context, "Context size (positions)")->capture_default_str();
    // Has no effect when a byte-level BPE model is continued, as no vocabulary is built then.
    app.add_option("--min-count", o.min_count, "Least occurrences for a character to enter the vocabulary")->capture_default_str();
    app.add_option("--steps", o.steps, "Optimizer steps")->capture_default_str();
    app.add_option("--batch", o.batch, "Windows per step")->capture_default_str();
    // An explicit value above the context size is refused by train_model.
    app.add_option("--block", o.block, "Tokens per window (0: the context size, at most 128)")->capture_default_str();
    app.add_option("--lr", o.lr, "Peak learning rate")->capture_default_str();
    // The rate rises linearly to the peak: with 100 warm-up steps, step 25 runs at a quarter of
    // --lr. After that a cosine lowers it to a tenth of the peak at the last step.
    app.add_option("--warmup", o.warmup, "Warm-up steps")->capture_default_str();
    app.add_option("--weight-decay", o.weight_decay, "AdamW weight decay of the matrices")->capture_default_str();
    app.add_option("--clip", o.clip, "Gradient norm clip")->capture_default_str();
    // Cut from the end of the id stream, not picked at random: 0.1 of 1000 tokens holds out the
    // last 100. Ignored when --val-corpus is given.
    app.add_option("--val-fraction", o.val_fraction, "Share of the corpus held out for the validation loss")->capture_default_str();
    app.add_option("--eval-every", o.eval_every, "Steps between validation losses")->capture_default_str();
    app.add_option("--log-every", o.log_every, "Steps between progress lines")->capture_default_str();
    app.add_option("--seed", o.seed, "Seed: the same seed and options give the same model")->capture_default_str();
    // The check matters because train_model treats every value other than "F32" as F16.
    app.add_option("--dtype", o.dtype, "Weights as F16 or F32")->check(CLI::IsMember({"F16", "F32"}))->capture_default_str();
    app.add_option("--threads", o.threads, plumaris::threads_flag_help())->capture_default_str()->check(CLI::Range(0, plumaris::kMaxComputeThreads));
    app.add_option("--sample-prompt", o.sample_prompt,
                   "Prompt of the README's sample (a WordPiece model's default: 我们; a byte-level BPE model's: none, "
                   "the sample starts a document)");
    // Without --resume an existing file is refused, and so is a path inside the model directory,
    // which is replaced whole.
    app.add_option("--checkpoint", o.checkpoint,
                   "Save the training state (weights, optimizer, position) in this file every --checkpoint-every "
                   "steps and when stopped, so that --resume continues the run");
    app.add_option("--checkpoint-every", o.checkpoint_every, "Steps between checkpoints (0: every --eval-every)")
        ->capture_default_str()->check(CLI::NonNegativeNumber);
    // The saved state is loaded against the batch size, block size, vocabulary size and a hash of
    // the training ids. --steps must exceed the saved step, and since the learning rate follows
    // from --steps and --warmup, changing either alters the rest of the schedule.
    app.add_flag("--resume", o.resume, "Continue the run saved in --checkpoint FILE from its step (the same options and corpus)");
    try {
        // Inside the try block because CLI11 reports --help and --version by throwing as well,
        // just like usage errors.
        app.parse(argc, argv);
        // Returns before the signal handlers are installed, so Ctrl-C during an evaluation keeps
        // its default effect. The result goes to standard output, whereas training reports its
        // progress on standard error.
        if (!evaluate.empty()) {
            const auto e = plumaris::train::evaluate_model(evaluate, o.corpus);
            // Perplexity is e to the loss: 2.0 nats per token print as 7.39.
            std::printf("%s: loss %.4f nats per token (perplexity %.2f) over %lld tokens", evaluate.c_str(), e.loss,
                        std::exp(e.loss), static_cast<long long>(e.tokens));
            if (e.has_unknown) std::printf(", %lld of them [UNK]", static_cast<long long>(e.unknown));
            std::printf("\n");
            return 0;
        }
        if (!variant.empty()) {
            if (!o.out.empty()) throw CLI::ValidationError("--out DIR or --variant NAME, not both");
            o.out = plumaris::user_variant_dir(variant);
        }
        // This is a CLI11 parse error, so it ends with the usage status instead of the general
        // failure one.
        if (o.out.empty()) throw CLI::RequiredError("--out DIR or --variant NAME");
        // The flag is handed over before the handlers are installed; train_model reads it at the
        // start of each step.
        o.stop = &stop_requested;
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        plumaris::train::train_model(o);
    } catch (const CLI::ParseError& e) {
        // --help and --version end with 0, every usage error with one status.
        return app.exit(e) == 0 ? 0 : plumaris::kExitUsage;
    } catch (const std::exception& e) {
        // A stopped run arrives here too, since train_model throws once it sees the flag. By then
        // unwinding has destroyed its OutputDirectory, and with it the staging directory.
        std::cerr << "plumaris-train: " << e.what() << std::endl;
        return plumaris::kExitFailure;
    }
    return 0;
}

// Training a GPT-2 from scratch or from an existing model directory, and
// writing a directory the application loads as a model variant.
#pragma once

#include <ATen/core/Tensor.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace plumaris::train {

struct TrainOptions {
    std::vector<std::string> corpus;
    std::vector<std::string> val_corpus;  // held-out documents; when empty, the corpus' tail (val_fraction)
    std::string out;
    // An existing model directory to continue, or empty. Its sizes are kept;
    // a byte-level BPE model keeps its tokenizer (the files are copied),
    // a WordPiece one gets the corpus' own vocabulary.
    std::string from;
    int64_t layers = 4, width = 256, heads = 4, context = 512;
    int min_count = 2;
    int64_t steps = 1000, batch = 16;
    int64_t block = 0;  // tokens per training window; 0: the context size, at most 128
    double lr = 1e-3, weight_decay = 0.01, clip = 1.0, val_fraction = 0.05;
    int64_t warmup = 100, eval_every = 100, log_every = 10;
    uint64_t seed = 1234;
    std::string dtype = "F16";
    int threads = 0;
    std::string sample_prompt;  // empty: "我们" for WordPiece, a document's start for byte-level BPE
    std::string command;  // the command line, for the README
    // When set, training ends before its next step, writing no model (the
    // checkpoint, when there is one, is brought up to the last step done).
    const std::atomic<bool>* stop = nullptr;
    // A file for the training state (training_state.h), saved every
    // checkpoint_every steps (0: at each validation) and when stopped; empty:
    // none. A file that exists is refused unless `resume` is set, which
    // continues the run from its step.
    std::string checkpoint;
    int64_t checkpoint_every = 0;
    bool resume = false;
    std::function<void(int64_t step)> after_step;  // called after every step
};

struct TrainResult {
    double first_loss = 0;  // the loss of the first step
    int64_t first_step = 1;  // the first step this run took: after the checkpoint's, when resumed
    double train_loss = 0, val_loss = 0;
    std::vector<std::pair<std::string, at::Tensor>> weights;  // as written, in checkpoint order
    double seconds = 0;
    int64_t tokens = 0;
};

// Trains and writes options.out (see output_directory.h for what it may
// replace: a directory holding anything the trainer did not write is refused
// before training, naming what is there).
TrainResult train_model(const TrainOptions& options);

// The mean next-token loss (nats per token) of the model in `model_dir` over
// the documents of `corpus`, encoded with the model's own tokenizer
// (load_tokenizer: either kind) as training encodes them, read in
// consecutive windows of the model's context.
struct Evaluation {
    double loss = 0;
    int64_t tokens = 0;  // tokens predicted
    int64_t unknown = 0;  // of which "[UNK]"
    bool has_unknown = true;  // whether the vocabulary has "[UNK]" (byte-level BPE spells every text)
};
Evaluation evaluate_model(const std::string& model_dir, const std::vector<std::string>& corpus);

}  // namespace plumaris::train

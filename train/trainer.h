// Training a GPT-2 from scratch or from an existing model directory, and
// writing a directory the application loads as a model variant.
#pragma once

#include <ATen/core/Tensor.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plumaris::train {

struct TrainOptions {
    std::vector<std::string> corpus;
    std::vector<std::string> val_corpus;  // held-out documents; when empty, the corpus' tail (val_fraction)
    std::string out;
    std::string from;  // an existing model directory to continue, or empty
    int64_t layers = 4, width = 256, heads = 4, context = 512;
    int min_count = 2;
    int64_t steps = 1000, batch = 16;
    int64_t block = 0;  // tokens per training window; 0: the context size, at most 128
    double lr = 1e-3, weight_decay = 0.01, clip = 1.0, val_fraction = 0.05;
    int64_t warmup = 100, eval_every = 100, log_every = 10;
    uint64_t seed = 1234;
    std::string dtype = "F16";
    int threads = 0;
    std::string sample_prompt = "我们";
    std::string command;  // the command line, for the README
    const std::atomic<bool>* stop = nullptr;  // when set, training ends before its next step, writing nothing
};

struct TrainResult {
    double first_loss = 0;  // the loss of the first step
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
// the documents of `corpus`, encoded with the model's own vocabulary as
// training encodes them, read in consecutive windows of the model's context.
struct Evaluation {
    double loss = 0;
    int64_t tokens = 0;  // tokens predicted
    int64_t unknown = 0;  // of which "[UNK]"
};
Evaluation evaluate_model(const std::string& model_dir, const std::vector<std::string>& corpus);

}  // namespace plumaris::train

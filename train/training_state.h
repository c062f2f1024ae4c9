// A training run's state between two steps, saved in a checkpoint file so
// that a stopped run resumes where it was: the model's weights, AdamW's
// moments and step counts, the batch generator, the smoothed loss, and what
// the run trains on, so that a checkpoint of another run is refused by name.
#pragma once

#include <torch/nn/module.h>
#include <torch/optim/optimizer.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plumaris::train {

// What a checkpoint must match to continue a run: the windows' shape, the
// model's vocabulary, and the training ids themselves.
struct RunIdentity {
    int64_t batch = 0, block = 0, vocab_size = 0;
    uint64_t data_hash = 0;  // training_data_hash of the training ids
};

struct TrainingState {
    int64_t step = 0;  // steps done
    std::string rng;   // the batch generator's state, as its operator<< writes it
    double smoothed = 0, first_loss = 0;
    RunIdentity identity;
};

// FNV-1a over the ids' bytes: which corpus, read with which tokenizer.
uint64_t training_data_hash(const std::vector<int64_t>& ids);

// Writes the state, the model's parameters and the optimizer's state to
// `path` under a temporary name, renamed into place once written whole.
void save_training_state(const std::string& path, const TrainingState& state, const torch::nn::Module& model,
                         const torch::optim::Optimizer& optimizer);

// Reads a checkpoint save_training_state wrote into `model` and `optimizer`
// (built as for the run that wrote it) and returns its state. Throws
// std::runtime_error naming the file when it is not such a checkpoint, and
// naming what differs when it belongs to another run than `identity`.
TrainingState load_training_state(const std::string& path, const RunIdentity& identity, torch::nn::Module& model,
                                  torch::optim::Optimizer& optimizer);

}  // namespace plumaris::train

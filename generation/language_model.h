// The language model as the window and the command-line tool use it: the
// device, loading a model directory with its vocabulary, the context size
// and the compute threads, without the tensor library in their headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compute_threads.h"

namespace plumaris {

class GPT2LMHeadModel;
class Tokenizer;

// A model directory loaded whole: the model, the tokenizer of its
// vocabulary, and the device the model is on.
struct RunResources {
    std::shared_ptr<GPT2LMHeadModel> model;
    std::shared_ptr<Tokenizer> tokenizer;
    std::string device;
};

// "cuda" when a CUDA device is available, otherwise "cpu".
std::string choose_device();

// Loads the model in `model_dir`, moves it to `device` and switches it to
// inference mode. Throws ModelError; never returns a partial model.
std::shared_ptr<GPT2LMHeadModel> load_language_model(const std::string& model_dir, const std::string& device);

int64_t context_size(const GPT2LMHeadModel& model);

// Fails (ModelError) when some token id of the vocabulary cannot index the
// model's logits, and when a WordPiece one has fewer lines than the model has token
// embeddings unless vocab_size is its length rounded up to a multiple of 8,
// 16, 32, 64 or 128 (an embedding table padded for speed), which is warned
// of on the tokenizer's log instead. Both name the files and the counts.
void check_vocabulary_fits(const Tokenizer& tokenizer, const GPT2LMHeadModel& model);

// Loads `model_dir` (config.json, weights) with the WordPiece vocabulary
// `vocab_file`, or, when it is empty, the tokenizer the directory holds
// (load_tokenizer) on the best device. Throws the tokenizer's or the
// model's error; never returns half a variant. `pull` runs it on a
// download before installing it.
RunResources load_model_directory(const std::string& model_dir, const std::string& vocab_file = {});

}  // namespace plumaris

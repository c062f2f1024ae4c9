// A model directory loaded whole, as every program uses one: the tokenizer of
// its vocabulary and the model, checked to fit each other.
#pragma once

#include <string>

#include "run.h"

namespace plumaris {

// Loads `model_dir` (config.json, weights) with the vocabulary `vocab_file`
// (`model_dir`/vocab.txt when empty) on the best device. Throws the
// tokenizer's or the model's error; never returns half a variant.
RunResources load_model_directory(const std::string& model_dir, const std::string& vocab_file = {});

}  // namespace plumaris

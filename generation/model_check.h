// A model directory checked as the programs load it, whichever tokenizer it
// holds: what pull runs on a download before it installs it.
#pragma once

#include <string>

namespace plumaris {

// Loads `model_dir` as load_model_directory does (its tokenizer of either
// kind, configuration and weights), which checks that every token id
// indexes the model's logits. Throws the tokenizer's or the model's error.
void check_model_directory(const std::string& model_dir);

}  // namespace plumaris

// A model directory checked as the programs load it, whichever tokenizer it
// holds: what pull runs on a download before it installs it.
#pragma once

#include <string>

namespace plumaris {

// Loads the tokenizer of `model_dir` (load_tokenizer: byte-level BPE or
// WordPiece), its configuration and its weights on the CPU, and checks that
// every token id indexes the model's logits (for WordPiece, as
// load_model_directory does). Throws the tokenizer's or the model's error.
void check_model_directory(const std::string& model_dir);

}  // namespace plumaris

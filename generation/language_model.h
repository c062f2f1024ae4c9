// What the window and the command-line tool need of the language model,
// without pulling the tensor library into their headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plumaris {

class GPT2LMHeadModel;
class BertTokenizer;

// "cuda" when a CUDA device is available, otherwise "cpu".
std::string choose_device();

// Loads the model in `model_dir`, moves it to `device` and switches it to
// inference mode. Throws ModelError; never returns a partial model.
std::shared_ptr<GPT2LMHeadModel> load_language_model(const std::string& model_dir, const std::string& device);

int64_t context_size(const GPT2LMHeadModel& model);

// Fails (ModelError) when some token id of the vocabulary cannot index the
// model's logits.
void check_vocabulary_fits(const BertTokenizer& tokenizer, const GPT2LMHeadModel& model);

// The tensor library's intra-op threads; 0 means one per core.
void set_compute_threads(int threads);

}  // namespace plumaris

#include "language_model.h"

#include <ATen/Context.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <filesystem>

#include "gpt2_model.h"
#include "model_error.h"
#include "tokenization_bert.h"

namespace plumaris {

std::string choose_device() { return at::hasCUDA() ? "cuda" : "cpu"; }

std::shared_ptr<GPT2LMHeadModel> load_language_model(const std::string& model_dir, const std::string& device) {
    set_default_compute_threads_once();  // a count the program set stays
    auto model = GPT2LMHeadModel::from_pretrained(model_dir);
    model->to(device);
    model->eval();
    return model;
}

int64_t context_size(const GPT2LMHeadModel& model) { return model.n_ctx(); }

void check_vocabulary_fits(const BertTokenizer& tokenizer, const GPT2LMHeadModel& model) {
    if (tokenizer.max_id() >= model.config().vocab_size) {
        throw ModelError("The vocabulary '" + tokenizer.vocab_file + "' has " + std::to_string(tokenizer.max_id() + 1) +
                         " lines, but the model '" + model.weights_file() + "' has only " +
                         std::to_string(model.config().vocab_size) + " token embeddings (vocab_size)");
    }
}

RunResources load_model_directory(const std::string& model_dir, const std::string& vocab_file) {
    RunResources r;
    r.device = choose_device();
    r.tokenizer = std::make_shared<BertTokenizer>(
        vocab_file.empty() ? (std::filesystem::path(model_dir) / "vocab.txt").string() : vocab_file);
    r.model = load_language_model(model_dir, r.device);
    check_vocabulary_fits(*r.tokenizer, *r.model);
    return r;
}

}  // namespace plumaris

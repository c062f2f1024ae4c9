/*
 * Constructs the tokenizer before loading the model, so a tokenizer error costs no weight loading,
 * and returns both only once the vocabulary's highest id fits the model's embeddings.
 */
#include "model_directory.h"

#include <filesystem>

#include "language_model.h"
#include "tokenization_bert.h"

namespace plumaris {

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

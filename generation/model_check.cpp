#include "model_check.h"

#include "gpt2_model.h"
#include "language_model.h"
#include "load_tokenizer.h"
#include "model_error.h"

namespace plumaris {

void check_model_directory(const std::string& model_dir) {
    const auto tokenizer = load_tokenizer(model_dir);
    if (tokenizer->kind() == TokenizerKind::WordPiece) {
        load_model_directory(model_dir);  // with its rule for padded embedding tables
        return;
    }
    const auto model = load_language_model(model_dir, "cpu");
    const int64_t ids = tokenizer->max_id() + 1, rows = model->config().vocab_size;
    if (ids > rows) {
        throw ModelError("The tokenizer " + tokenizer->source() + " has ids up to " + std::to_string(ids - 1) +
                         ", but the model '" + model->weights_file() + "' has only " + std::to_string(rows) +
                         " token embeddings (vocab_size)");
    }
}

}  // namespace plumaris

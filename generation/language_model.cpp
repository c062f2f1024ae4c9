#include "language_model.h"

#include <ATen/Context.h>
#include <ATen/Parallel.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>

#include "gpt2_model.h"
#include "model_error.h"
#include "load_tokenizer.h"
#include "tokenization_bert.h"
#include "tokenizer_log.h"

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

void check_vocabulary_fits(const Tokenizer& tokenizer, const GPT2LMHeadModel& model) {
    const int64_t lines = tokenizer.max_id() + 1, rows = model.config().vocab_size;
    const std::string vocab_file = tokenizer.source();
    // A WordPiece vocabulary is a file of one token a line.
    const std::string units = tokenizer.kind() == TokenizerKind::WordPiece ? "lines" : "tokens";
    if (lines > rows) {
        throw ModelError("The vocabulary " + vocab_file + " has " + std::to_string(lines) + " " + units +
                         ", but the model '" + model.weights_file() + "' has only " + std::to_string(rows) +
                         " token embeddings (vocab_size)");
    }
    // A byte-level vocabulary names each id it holds; ids it lacks are never
    // made or read, so an embedding table longer than it loses nothing.
    if (lines >= rows || tokenizer.kind() != TokenizerKind::WordPiece) return;
    // Fewer lines than embeddings is how a table padded for speed looks:
    // vocab_size rounded up to a multiple of 8 to 128. Any other shortfall is
    // a line lost from the vocabulary, or another model's vocabulary, and
    // shifts every later id.
    bool padded = false;
    for (const int64_t multiple : {8, 16, 32, 64, 128}) padded |= rows % multiple == 0 && rows - lines < multiple;
    if (!padded) {
        throw ModelError("The vocabulary " + vocab_file + " has " + std::to_string(lines) + " " + units +
                         ", but the model '" + model.weights_file() + "' has " + std::to_string(rows) +
                         " token embeddings (vocab_size), more than padding the table to a round size adds: the "
                         "vocabulary has lost lines or is another model's, and every id after a lost line would read "
                         "as the wrong token");
    }
    // A padded table, or lines lost from a vocabulary as long as one: said,
    // not refused.
    tokenizer_logger()->warn(
        "The vocabulary {} has {} {}, but the model '{}' has {} token embeddings (vocab_size): ids {} to {} "
        "have no token. If the model was not trained with a padded embedding table, the vocabulary is not its own "
        "or has lost lines, and every id after a lost line reads as the wrong token",
        vocab_file, lines, units, model.weights_file(), rows, lines, rows - 1);
}

RunResources load_model_directory(const std::string& model_dir, const std::string& vocab_file) {
    RunResources r;
    r.device = choose_device();
    // The tokenizer is read on a thread of its own while the weights load
    // (a byte-level BPE's 50,000 merges take tens of milliseconds of one
    // core, and much of a load leaves cores idle). A WordPiece directory is
    // read from its vocab.txt, so that its messages name that file.
    std::future<std::shared_ptr<Tokenizer>> tokenizer =
        std::async(std::launch::async, [&model_dir, &vocab_file]() -> std::shared_ptr<Tokenizer> {
            if (vocab_file.empty() && has_tokenizer_beyond_vocab_txt(model_dir)) return load_tokenizer(model_dir);
            return std::make_shared<BertTokenizer>(
                vocab_file.empty() ? (std::filesystem::path(model_dir) / "vocab.txt").string() : vocab_file);
        });
    std::exception_ptr model_error;
    try {
        r.model = load_language_model(model_dir, r.device);
    } catch (...) {
        model_error = std::current_exception();
    }
    // The tokenizer's error first, as when it was read before the weights.
    r.tokenizer = tokenizer.get();
    if (model_error) std::rethrow_exception(model_error);
    check_vocabulary_fits(*r.tokenizer, *r.model);
    return r;
}

}  // namespace plumaris

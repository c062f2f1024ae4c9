/*
 * Picks a tokenizer by the files in a model folder. vocab.json with merges.txt comes first, then a
 * tokenizer.json that holds a BPE, then vocab.txt; if none serves, the error tells what was found.
 */
#include "load_tokenizer.h"

#include <filesystem>

#include "byte_level_bpe.h"
#include "tokenization_bert.h"
#include "tokenizer_error.h"

namespace plumaris {
namespace fs = std::filesystem;

const std::vector<std::string> kTokenizerFileNames = {"vocab.json", "merges.txt", "tokenizer.json", "vocab.txt"};

bool has_tokenizer_beyond_vocab_txt(const std::string& model_dir) {
    std::error_code ec;
    const fs::path dir(model_dir);
    return fs::is_directory(dir, ec) &&
           (fs::is_regular_file(dir / "vocab.json", ec) || fs::is_regular_file(dir / "tokenizer.json", ec));
}

std::unique_ptr<Tokenizer> load_tokenizer(const std::string& model_dir) {
    std::error_code ec;
    if (!fs::is_directory(model_dir, ec)) {
        throw TokenizerError("The model folder '" + model_dir + "' does not exist or is not a folder");
    }
    const auto file = [&](const char* name) { return (fs::path(model_dir) / name).string(); };
    // The error_code overload gives false instead of throwing, so a file whose status cannot be
    // read counts as absent.
    const auto has = [&](const char* name) { return fs::is_regular_file(file(name), ec); };

    if (has("vocab.json") && has("merges.txt")) {
        return ByteLevelBpe::from_vocab_and_merges(file("vocab.json"), file("merges.txt"));
    }
    std::string note;  // what was found but could not serve
    if (has("tokenizer.json")) {
        // Read directly instead of through from_tokenizer_json(), which throws for other model
        // types, whereas here they fall through to vocab.txt. A file that cannot be parsed still
        // throws, even with vocab.txt present.
        TokenizerJson json = read_tokenizer_json(file("tokenizer.json"));
        if (json.model_type == "BPE") return std::make_unique<ByteLevelBpe>(std::move(json.bpe));
        note = " (its tokenizer.json describes a " + json.model_type + " model, which Plumaris reads from vocab.txt)";
    } else if (has("vocab.json")) {
        note = " (it has vocab.json but no merges.txt beside it)";
    } else if (has("merges.txt")) {
        note = " (it has merges.txt but no vocab.json beside it)";
    }
    // The note is dropped when vocab.txt serves; it appears only in the error below.
    if (has("vocab.txt")) return std::make_unique<BertTokenizer>(file("vocab.txt"));
    throw TokenizerError("The model folder '" + model_dir + "' has no tokenizer" + note +
                         ": Plumaris looks for vocab.json with merges.txt, or tokenizer.json (byte-level BPE), or "
                         "vocab.txt (WordPiece)");
}

}  // namespace plumaris

// BertTokenizer: the vocabulary file, the two-stage pipeline (basic, then
// WordPiece) and the token <-> id conversions the rest of the program uses.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "basic_tokenizer.h"
#include "tokenizer.h"
#include "tokenizer_base.h"
#include "vocab.h"
#include "vocab_index.h"
#include "wordpiece_tokenizer.h"

namespace plumaris {

// "vocab_file" -> "vocab.txt".
extern const std::map<std::string, std::string> VOCAB_FILES_NAMES;
// "vocab_file" -> named model -> its vocabulary, relative to the cache directory.
extern const std::map<std::string, std::map<std::string, std::string>> PRETRAINED_VOCAB_FILES_MAP;
// Named model -> maximum model input size.
extern const std::map<std::string, int> PRETRAINED_POSITIONAL_EMBEDDINGS_SIZES;

struct BertTokenizerOptions {
    std::optional<bool> do_lower_case;  // absent means true
    bool do_basic_tokenize = true;
    std::vector<std::string> never_split;
    SpecialTokens special;
    bool tokenize_chinese_chars = true;
};

// Also the WordPiece kind of the Tokenizer interface: its overrides forward
// to the methods above them, so the interface changes no output.
class BertTokenizer : public TokenizerBase, public Tokenizer {
public:
    // Throws TokenizerError when the file is missing, unreadable or not UTF-8.
    explicit BertTokenizer(const std::string& vocab_file, const BertTokenizerOptions& options = {});
    BertTokenizer(const BertTokenizer&) = delete;
    BertTokenizer& operator=(const BertTokenizer&) = delete;

    static const std::map<std::string, std::string>& vocab_files_names() { return VOCAB_FILES_NAMES; }
    static const std::map<std::string, std::map<std::string, std::string>>& pretrained_vocab_files_map() {
        return PRETRAINED_VOCAB_FILES_MAP;
    }
    static const std::map<std::string, int>& max_model_input_sizes() { return PRETRAINED_POSITIONAL_EMBEDDINGS_SIZES; }

    // A named model (from the local vocabulary cache, see named_model_cache_dir),
    // a model directory holding vocab.txt, or a vocabulary file.
    static std::unique_ptr<BertTokenizer> from_pretrained(const std::string& pretrained_model_name_or_path,
                                                          BertTokenizerOptions options = {});
    // Where from_pretrained looks for a named model's vocabulary:
    // $XDG_CACHE_HOME/plumaris/vocab/<name>/vocab.txt (~/.cache when unset).
    static std::string named_model_cache_dir(const std::string& name);

    int64_t vocab_size() const override { return static_cast<int64_t>(vocab.size()); }
    // Largest id any token maps to, -1 for an empty vocabulary.
    int64_t max_id() const override { return max_id_; }
    bool has_token(const std::string& token) const { return vocab.count(token) != 0; }
    std::string convert_tokens_to_string(const std::vector<std::string>& tokens) const;
    // Writes vocab.txt into the directory `vocab_path` (or to `vocab_path`
    // itself when it is not a directory) and returns the written path.
    std::tuple<std::string> save_vocabulary(const std::string& vocab_path) const;

    // The Tokenizer interface.
    TokenizerKind kind() const override { return TokenizerKind::WordPiece; }
    std::vector<std::string> tokenize(const std::string& text) const override { return TokenizerBase::tokenize(text); }
    // convert_tokens_to_ids(tokenize(text)).
    std::vector<int64_t> encode(const std::string& text) const override;
    // convert_tokens_to_string(convert_ids_to_tokens(ids)): an id the
    // vocabulary lacks reads as the unknown token, as _convert_id_to_token gives it. (The run
    // assembles its texts from the tokens by its own rules.)
    std::string decode(const std::vector<int64_t>& ids) const override;
    // _convert_id_to_token.
    std::string id_to_token(int64_t id) const override { return _convert_id_to_token(id); }
    // The token's own id, the unknown token's not standing in for it.
    std::optional<int64_t> token_to_id(const std::string& token) const override;
    bool is_known_id(int64_t id) const override { return ids_to_tokens.count(id) != 0; }
    std::optional<int64_t> end_of_text_id() const override { return std::nullopt; }
    std::optional<int64_t> unknown_id() const override;
    // The ids of the five special tokens that the vocabulary holds.
    std::vector<int64_t> special_ids() const override;
    std::vector<std::string> files() const override { return {vocab_file}; }

    const std::string vocab_file;
    const Vocab vocab;
    const std::unordered_map<int64_t, std::string> ids_to_tokens;
    const std::shared_ptr<const VocabIndex> vocab_index;  // of `vocab`, for WordPiece and the ids
    const bool do_basic_tokenize;
    const std::unique_ptr<BasicTokenizer> basic_tokenizer;
    const WordpieceTokenizer wordpiece_tokenizer;

protected:
    std::vector<std::string> _tokenize(const std::u32string& text) const override;
    int64_t _convert_token_to_id(const std::string& token) const override;
    std::string _convert_id_to_token(int64_t index) const override;

private:
    int64_t max_id_ = -1;
    int64_t unk_id_ = -1;  // the unknown token's id, -1 when the vocabulary lacks it
    std::unordered_set<std::u32string> special_u32_;  // never-split list of the basic stage plus the special tokens
};

}  // namespace plumaris

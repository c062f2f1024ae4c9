// The tokenizer as the rest of the program uses it, whichever kind a model
// directory holds: text to ids, ids to text, the vocabulary's extent and its
// special ids. WordPiece (BertTokenizer) and GPT-2's byte-level BPE
// (ByteLevelBpe) implement it; load_tokenizer chooses between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plumaris {

enum class TokenizerKind { WordPiece, ByteLevelBpe };

// "WordPiece" or "byte-level BPE": the family's name as users read it.
const char* tokenizer_kind_name(TokenizerKind kind);

// Paths as messages name them: 'a', 'b' and 'c'.
std::string quote_paths(const std::vector<std::string>& paths);

class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    virtual TokenizerKind kind() const = 0;

    // The ids of a UTF-8 text, in text order. Throws TokenizerError on invalid UTF-8.
    virtual std::vector<int64_t> encode(const std::string& text) const = 0;
    // The same text as the vocabulary spells its tokens.
    virtual std::vector<std::string> tokenize(const std::string& text) const = 0;
    // The text of a sequence of ids. Byte-level BPE gives back the encoded
    // text byte for byte, with U+FFFD where the bytes are not UTF-8 (an id
    // sequence that stops inside a character); WordPiece joins its pieces as
    // convert_tokens_to_string does. Throws TokenizerError on an id that
    // is_known_id refuses, where the kind refuses such ids.
    virtual std::string decode(const std::vector<int64_t>& ids) const = 0;

    // The vocabulary's spelling of one id.
    virtual std::string id_to_token(int64_t id) const = 0;
    // The id of a token spelled as the vocabulary spells it, if it has one.
    virtual std::optional<int64_t> token_to_id(const std::string& token) const = 0;

    // How many tokens the vocabulary holds.
    virtual int64_t vocab_size() const = 0;
    // Largest id any token has, -1 for an empty vocabulary: a model must have
    // at least max_id() + 1 token embeddings.
    virtual int64_t max_id() const = 0;
    // Whether some token has this id.
    virtual bool is_known_id(int64_t id) const = 0;
    // Throws TokenizerError naming the first id that is_known_id refuses.
    void check_ids(const std::vector<int64_t>& ids) const;

    // The id that separates documents ("<|endoftext|>"), when the vocabulary has one.
    virtual std::optional<int64_t> end_of_text_id() const = 0;
    // The id that stands for text the vocabulary cannot spell ("[UNK]"), when there is one.
    virtual std::optional<int64_t> unknown_id() const = 0;
    // The ids of every special token the vocabulary holds.
    virtual std::vector<int64_t> special_ids() const = 0;

    // The files the tokenizer was read from, in the order read.
    virtual std::vector<std::string> files() const = 0;
    // Those files as error messages name them.
    std::string source() const;
};

}  // namespace plumaris

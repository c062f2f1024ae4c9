// The files a byte-level BPE is read from: vocab.json with merges.txt, or
// the single tokenizer.json that holds both.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bpe_merges.h"
#include "vocab.h"

namespace plumaris {

// The largest token id accepted: ids index tables of their own size.
constexpr int64_t kMaxBpeTokenId = (int64_t{1} << 24) - 1;

// A byte-level BPE as its files give it.
struct BpeDefinition {
    Vocab vocab;      // tokens spelt in GPT-2's byte characters -> id
    MergeList merges;  // in rank order
    // Tokens matched whole in the text before it is cut into pieces
    // ("<|endoftext|>"), with their ids, spelt as the text spells them.
    std::vector<std::pair<std::string, int64_t>> special_tokens;
    std::vector<std::string> files;  // the paths read
};

// vocab.json (one object, token -> id) and merges.txt. "<|endoftext|>" is
// special when the vocabulary has it. Throws TokenizerError naming the file
// that cannot be read or is malformed.
BpeDefinition read_vocab_and_merges(const std::string& vocab_json, const std::string& merges_txt);

// What a tokenizer.json holds: the type of its model ("BPE", "WordPiece",
// "Unigram", ...; an old file without one and with merges is "BPE") and,
// for a BPE, its definition.
struct TokenizerJson {
    std::string model_type;
    BpeDefinition bpe;  // filled only when model_type is "BPE"
};

// Reads tokenizer.json: for a BPE, model.vocab, model.merges (each "a b" or
// ["a", "b"]) and the added tokens, which are all special. Throws
// TokenizerError when the file cannot be read or parsed, or when it is a BPE
// that is not GPT-2's byte-level kind (another pre-tokenizer, a normalizer,
// word prefixes or suffixes).
TokenizerJson read_tokenizer_json(const std::string& path);

}  // namespace plumaris

// Second tokenizer stage: greedy longest-match-first WordPiece splitting.
#pragma once

#include <bitset>
#include <memory>
#include <string>
#include <vector>

#include "vocab.h"

namespace plumaris {

class WordpieceTokenizer {
public:
    // Keeps a reference to `vocab`, which must outlive the tokenizer.
    WordpieceTokenizer(const Vocab& vocab, std::string unk_token, int max_input_chars_per_word = 100);

    std::vector<std::string> tokenize(const std::string& text) const;
    // Appends the pieces of every white-space separated word of `text` to `out`.
    void tokenize(const std::u32string& text, std::vector<std::string>& out) const;

    const Vocab& vocab;
    std::string unk_token;
    int max_input_chars_per_word;

private:
    // Which single characters of the Basic Multilingual Plane are tokens: most
    // Chinese words are one ideograph, answered here without hashing.
    std::shared_ptr<const std::bitset<0x10000>> single_chars_;
    // The longest token in code points, "##" not counted: no longer
    // candidate can match, so the search starts there.
    std::size_t longest_ = 0;
    void tokenize_word(const std::u32string& word, std::vector<std::string>& out) const;
};

}  // namespace plumaris

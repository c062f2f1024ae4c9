// Second tokenizer stage: greedy longest-match-first WordPiece splitting.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vocab.h"
#include "vocab_index.h"

namespace plumaris {

class WordpieceTokenizer {
public:
    // Keeps a reference to `vocab`, which must outlive the tokenizer.
    WordpieceTokenizer(const Vocab& vocab, std::string unk_token, int max_input_chars_per_word = 100);
    // The same over an index already made of `vocab`.
    WordpieceTokenizer(const Vocab& vocab, std::shared_ptr<const VocabIndex> index, std::string unk_token,
                       int max_input_chars_per_word = 100);

    std::vector<std::string> tokenize(const std::string& text) const;
    // Appends the pieces of every white-space separated word of `text` to `out`.
    void tokenize(std::u32string_view text, std::vector<std::string>& out) const;
    // Appends the pieces of one word, which holds no white space, to `out`.
    void tokenize_word(std::u32string_view word, std::vector<std::string>& out) const;

    const Vocab& vocab;
    std::string unk_token;
    int max_input_chars_per_word;

private:
    std::shared_ptr<const VocabIndex> index_;
};

}  // namespace plumaris

/*
 * Splits words into the longest vocabulary pieces, from left to right. The tokenize overloads cut
 * text into words and pass each one to tokenize_word, which looks candidates up in the shared
 * index and appends to the caller's list. A word that cannot be spelled completely becomes one
 * unknown token.
 */
#include "wordpiece_tokenizer.h"

#include "char_classes.h"
#include "unicode_text.h"

namespace plumaris {

WordpieceTokenizer::WordpieceTokenizer(const Vocab& vocab_, std::string unk_token_, int max_input_chars_per_word_)
    : WordpieceTokenizer(vocab_, std::make_shared<const VocabIndex>(vocab_), std::move(unk_token_),
                         max_input_chars_per_word_) {}

WordpieceTokenizer::WordpieceTokenizer(const Vocab& vocab_, std::shared_ptr<const VocabIndex> index,
                                       std::string unk_token_, int max_input_chars_per_word_)
    : vocab(vocab_),
      unk_token(std::move(unk_token_)),
      max_input_chars_per_word(max_input_chars_per_word_),
      index_(std::move(index)) {}

std::vector<std::string> WordpieceTokenizer::tokenize(const std::string& text) const {
    std::vector<std::string> out;
    tokenize(utf8_to_u32(text), out);
    return out;
}

void WordpieceTokenizer::tokenize(std::u32string_view text, std::vector<std::string>& out) const {
    for_each_whitespace_token(text, [&](std::u32string_view word) { tokenize_word(word, out); });
}

void WordpieceTokenizer::tokenize_word(std::u32string_view word, std::vector<std::string>& out) const {
    const std::size_t n = word.size();
    // Counts code points, not bytes: with the default limit a word of 100 is still searched and
    // one of 101 is not.
    if (n > static_cast<std::size_t>(max_input_chars_per_word)) {
        out.push_back(unk_token);
        return;
    }
    if (n == 1) {  // a single ideograph or sign: one lookup, no search
        if (index_->char_id(word[0]) < 0) {
            out.push_back(unk_token);
        } else {
            // The index returned only an id, so the token's text is encoded from the character
            // itself.
            char buf[4];
            out.emplace_back(buf, encode_utf8(word[0], buf));
        }
        return;
    }
    // Candidates are cut from one UTF-8 copy of the word, a code point at a
    // time, instead of being encoded for every lookup.
    std::string utf8;
    for (char32_t c : word) append_utf8(utf8, c);
    const auto next = [&](std::size_t at) { return at + utf8_sequence_length(static_cast<unsigned char>(utf8[at])); };
    // Steps back over continuation bytes to a lead byte, so a cut cannot fall inside a character.
    // Needs at > 0, which the search loop ensures.
    const auto previous = [&](std::size_t at) {
        do --at;
        while ((static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80);
        return at;
    };

    // Pieces of earlier words may stand before this point; a failed word is cut back to here and
    // leaves them alone.
    const std::size_t first_piece = out.size();
    std::size_t start = 0;
    while (start < utf8.size()) {
        // No candidate longer than the longest token can match.
        std::size_t end = start;
        for (std::size_t k = 0; k < index_->longest_piece() && end < utf8.size(); ++k) end = next(end);
        const VocabIndex::Entry* entry = nullptr;
        for (; end > start; end = previous(end)) {
            // The index adds the "##" itself once start is past 0. With only "un" and "##able"
            // known, "unable" is tried as "unab", "una" and "un"; then "able" matches "##able" at
            // once.
            entry = index_->find(std::string_view(utf8).substr(start, end - start), start > 0);
            if (entry != nullptr) break;
        }
        if (entry == nullptr) {
            // A word is spelled whole or not at all.
            out.resize(first_piece);
            out.push_back(unk_token);
            return;
        }
        out.emplace_back(entry->token);
        // The break left end just behind the match, so the next piece starts there.
        start = end;
    }
}

}  // namespace plumaris

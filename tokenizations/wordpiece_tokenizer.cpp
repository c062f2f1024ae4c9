#include "wordpiece_tokenizer.h"

#include <algorithm>

#include "char_classes.h"
#include "unicode_text.h"

namespace plumaris {

WordpieceTokenizer::WordpieceTokenizer(const Vocab& vocab_, std::string unk_token_, int max_input_chars_per_word_)
    : vocab(vocab_), unk_token(std::move(unk_token_)), max_input_chars_per_word(max_input_chars_per_word_) {
    auto chars = std::make_shared<std::bitset<0x10000>>();
    for (const auto& [token, id] : vocab) {
        if (find_invalid_utf8(token) != std::string::npos) continue;  // never matched: words are valid text
        const std::u32string cps = utf8_to_u32(token);
        const std::size_t mark = cps.rfind(U"##", 0) == 0 ? 2 : 0;
        longest_ = std::max(longest_, cps.size() - mark);
        if (cps.size() == 1 && cps[0] < 0x10000) chars->set(cps[0]);
    }
    single_chars_ = std::move(chars);
}

std::vector<std::string> WordpieceTokenizer::tokenize(const std::string& text) const {
    std::vector<std::string> out;
    tokenize(utf8_to_u32(text), out);
    return out;
}

void WordpieceTokenizer::tokenize(const std::u32string& text, std::vector<std::string>& out) const {
    if (!text.empty() && std::none_of(text.begin(), text.end(), _is_split_whitespace)) {
        tokenize_word(text, out);  // the usual case: one basic token is one word
        return;
    }
    for (const auto& word : whitespace_tokenize(text)) tokenize_word(word, out);
}

void WordpieceTokenizer::tokenize_word(const std::u32string& word, std::vector<std::string>& out) const {
    const std::size_t n = word.size();
    if (n > static_cast<std::size_t>(max_input_chars_per_word)) {
        out.push_back(unk_token);
        return;
    }
    if (n == 1) {  // a single ideograph or sign: one lookup, no search
        std::string piece;
        append_utf8(piece, word[0]);
        const bool known = word[0] < 0x10000 ? single_chars_->test(word[0]) : vocab.count(piece) != 0;
        out.push_back(known ? std::move(piece) : unk_token);
        return;
    }
    // Byte offset of every code point, so that candidates are cut from one
    // UTF-8 copy of the word instead of being re-encoded for every lookup.
    std::string utf8;
    std::vector<std::size_t> offset(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        offset[i] = utf8.size();
        append_utf8(utf8, word[i]);
    }
    offset[n] = utf8.size();

    const std::size_t first_piece = out.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = std::min(n, start + longest_);
        bool found = false;
        while (start < end) {
            candidate.assign(start > 0 ? "##" : "");
            candidate.append(utf8, offset[start], offset[end] - offset[start]);
            if (vocab.count(candidate) != 0) {
                found = true;
                break;
            }
            --end;
        }
        if (!found) {
            // A word is spelled whole or not at all.
            out.resize(first_piece);
            out.push_back(unk_token);
            return;
        }
        out.push_back(candidate);
        start = end;
    }
}

}  // namespace plumaris

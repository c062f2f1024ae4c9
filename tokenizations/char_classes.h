// The character classes the tokenizer splits and cleans by, and
// whitespace_tokenize. Every property comes from ICU's character database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plumaris {

// Every class of a character at once, as bits.
enum CharFlag : uint8_t {
    kWhitespace = 1,
    kControl = 2,
    kPunctuation = 4,
    kDigit = 8,
    kSplitWhitespace = 16,
    // Lower-casing, canonical decomposition and dropping non-spacing marks
    // all leave the character alone, whatever stands around it.
    kCaseStable = 32,
    // A CJK ideograph or a digit: a word of its own when Chinese characters
    // are isolated.
    kIsolated = 64,
};
uint8_t char_flags_outside_bmp(char32_t c);
// The flags of every character of the Basic Multilingual Plane, computed
// once: the tokenizer asks about each character several times.
const uint8_t* bmp_flags_table();
inline uint8_t char_flags(char32_t c) {
    static const uint8_t* const table = bmp_flags_table();
    return c < 0x10000 ? table[c] : char_flags_outside_bmp(c);
}

// Space, tab, line feed, carriage return and every Zs character.
inline bool _is_whitespace(char32_t c) { return (char_flags(c) & kWhitespace) != 0; }
// General category C* (Cc, Cf, Cs, Co, Cn) except tab, line feed, carriage return.
inline bool _is_control(char32_t c) { return (char_flags(c) & kControl) != 0; }
// The printable ASCII signs (33-47, 58-64, 91-96, 123-126) and every P* character.
inline bool _is_punctuation(char32_t c) { return (char_flags(c) & kPunctuation) != 0; }
// Numeric type Decimal or Digit: the single digits of every script and their
// superscript, circled and similar forms, but not '⑩' or '〇' (type Numeric).
inline bool _is_digit(char32_t c) { return (char_flags(c) & kDigit) != 0; }
// The CJK Unified Ideographs, extensions A to E and the two compatibility
// blocks. Hangul and kana are left out on purpose: they spell words
// (syllables join into words), while each ideograph is a word of its own.
constexpr bool is_cjk_ideograph(char32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
           (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}
// The wider white space that whitespace_tokenize splits at: Zs, or
// bidirectional class WS, B or S (this adds U+0009-000D, U+001C-001F,
// U+0085, U+2028, U+2029).
inline bool _is_split_whitespace(char32_t c) { return (char_flags(c) & kSplitWhitespace) != 0; }

// Strips the wider white space at both ends and splits at every run of it.
std::vector<std::u32string> whitespace_tokenize(const std::u32string& text);

// Calls `word` with every piece whitespace_tokenize would give, as a view.
template <typename Word>
void for_each_whitespace_token(std::u32string_view text, Word&& word) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && _is_split_whitespace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !_is_split_whitespace(text[i])) ++i;
        if (i > start) word(text.substr(start, i - start));
    }
}

// The text without the wider white space at either end.
std::u32string_view strip_split_whitespace(std::u32string_view text);

}  // namespace plumaris

// UTF-8 <-> code point conversions. The tokenizer works on code points
// throughout; UTF-8 is only the format at its edges (files, callers).
#pragma once

#include <string>
#include <string_view>

namespace plumaris {

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). On a bad sequence throws TokenizerError naming `what` (a file
// name or "input") and the byte offset of the sequence.
std::u32string utf8_to_u32(std::string_view text, std::string_view what = "input");

// Offset of the first invalid UTF-8 sequence, or npos when the text is valid.
std::size_t find_invalid_utf8(std::string_view text);

std::string u32_to_utf8(std::u32string_view text);
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the UTF-8 sequence that starts with the lead byte `b` of valid text.
inline std::size_t utf8_sequence_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

}  // namespace plumaris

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

// Decodes the sequence at text[i] into *cp and returns its length in bytes,
// or 0 when it is not valid UTF-8.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t* cp);

// Offset of the first invalid UTF-8 sequence, or npos when the text is valid.
std::size_t find_invalid_utf8(std::string_view text);

std::string u32_to_utf8(std::u32string_view text);
// Writes the UTF-8 form of `c` to buf[0..4) and returns its length.
inline std::size_t encode_utf8(char32_t c, char* buf) {
    if (c < 0x80) {
        buf[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (c >> 6));
        buf[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (c >> 12));
        buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

inline void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    out.append(buf, encode_utf8(c, buf));
}

// Length of the UTF-8 sequence that starts with the lead byte `b` of valid text.
inline std::size_t utf8_sequence_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

}  // namespace plumaris

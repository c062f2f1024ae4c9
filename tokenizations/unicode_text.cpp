/*
 * Checks and converts whole strings through the single-sequence helpers of the header, so
 * validation and decoding accept the same bytes.
 */
#include "unicode_text.h"

#include "tokenizer_error.h"

namespace plumaris {
std::size_t find_invalid_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = decode_utf8_at(text, i, &cp);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::u32string utf8_to_u32(std::string_view text, std::string_view what) {
    std::u32string out(text.size(), U'\0');  // at most one code point per byte
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Slot n exists, as each earlier sequence used at least one byte: a two-byte character
        // fills one of two slots, and the resize below cuts the other.
        const std::size_t len = decode_utf8_at(text, i, &out[n]);
        if (len == 0) {
            throw TokenizerError(std::string(what) + " is not valid UTF-8: invalid byte sequence at byte offset " +
                                 std::to_string(i));
        }
        ++n;
        i += len;
    }
    out.resize(n);
    return out;
}

std::string u32_to_utf8(std::u32string_view text) {
    std::string out;
    // Enough for three-byte characters; four-byte ones just make the string grow.
    out.reserve(text.size() * 3);
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

}  // namespace plumaris

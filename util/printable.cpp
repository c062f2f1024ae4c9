/*
 * Walks the text one code point at a time, copying ordinary ones through and appending escapes for
 * the rest. Doubling the backslash keeps escapes distinct from text that already looked like one.
 */
#include "printable.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace plumaris {
namespace {

bool is_control(UChar32 cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[16];
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 cp = 0;
        // Moves i past the sequence read and sets cp negative when it is ill-formed, so start to i
        // covers the bytes to escape or copy.
        U8_NEXT(bytes, i, length, cp);  // strict: overlong forms and surrogates are refused
        if (cp < 0) {  // each byte of the ill-formed sequence, escaped
            for (int32_t k = start; k < i; ++k) {
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(bytes[k]));
                out += buf;
            }
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (is_control(cp)) {
            if (cp < 0x80) {
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
            } else {
                std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
            }
            out += buf;
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

}  // namespace plumaris

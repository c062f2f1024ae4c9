/*
 * Escapes text one code point at a time, so that control characters and invalid bytes show up as
 * visible ASCII.
 */
#include "printable.h"

#include <cstdio>

#include "unicode_text.h"

namespace plumaris::hub {
namespace {

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[16];
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t n = decode_utf8_at(text, 0, &cp);
        // A length of 0 marks an invalid sequence; one byte is escaped and decoding resumes at the
        // next, so the loop always advances.
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(text[0])));
            out += buf;
            text.remove_prefix(1);
            continue;
        }
        if (cp == '\\') {
            // Doubled so that a literal "\x1B" in the input cannot be mistaken for an escape
            // written here.
            out += "\\\\";
        } else if (is_control(cp)) {
            if (cp < 0x80) {
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
            } else {
                std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
            }
            out += buf;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace plumaris::hub

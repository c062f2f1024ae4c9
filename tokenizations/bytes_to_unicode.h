// GPT-2's byte-to-character table. Byte-level BPE vocabularies spell every
// token as printable characters, one per byte: the printable Latin-1 bytes
// ('!'-'~', U+00A1-U+00AC, U+00AE-U+00FF) stand for themselves, and the 68
// others (controls, space, U+00A0, U+00AD) for U+0100 onwards, in byte order,
// so the space is 'Ġ' (U+0120) and the line feed 'Ċ' (U+010A).
#pragma once

#include <array>
#include <cstdint>

namespace plumaris {

// The character that stands for each byte.
inline const std::array<char32_t, 256>& byte_to_unicode() {
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            t[b] = printable ? static_cast<char32_t>(b) : next++;
        }
        return t;
    }();
    return table;
}

// The byte a character stands for, -1 when it stands for none. Every
// character of the table lies below U+0144.
inline int unicode_to_byte(char32_t c) {
    static const std::array<int16_t, 0x144> table = [] {
        std::array<int16_t, 0x144> t{};
        t.fill(-1);
        for (int b = 0; b < 256; ++b) t[byte_to_unicode()[b]] = static_cast<int16_t>(b);
        return t;
    }();
    return c < table.size() ? table[c] : -1;
}

}  // namespace plumaris

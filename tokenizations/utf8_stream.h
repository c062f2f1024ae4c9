// Bytes in, whole UTF-8 characters out. A byte-level token may end inside a
// character; its bytes are held until the character completes, and bytes
// that can begin no character become U+FFFD, so what comes out is always
// valid UTF-8. Replacement follows the Unicode standard's "maximal subpart"
// practice (as the WHATWG decoder and Python's errors='replace' do): each
// longest prefix of a character that cannot go on is one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plumaris {

class Utf8Stream {
public:
    // Appends to `out` every character that `bytes` completes, and U+FFFD
    // for every run that cannot be part of one; the bytes of a character
    // still incomplete at the end are held.
    void push(std::string_view bytes, std::string& out);
    // Appends one U+FFFD for a character left incomplete, and starts afresh.
    void finish(std::string& out);
    // Whether bytes of an incomplete character are held.
    bool holding() const { return held_size_ > 0; }

private:
    void reset();

    char held_[4] = {};
    std::size_t held_size_ = 0;
    std::size_t needed_ = 0;  // continuation bytes still to come
    // The range the next continuation byte must lie in: narrower after the
    // lead bytes E0, ED, F0 and F4, which rule out overlong forms,
    // surrogates and code points past U+10FFFF.
    unsigned char lower_ = 0x80;
    unsigned char upper_ = 0xBF;
};

// The text of `bytes` with every invalid run replaced as Utf8Stream does.
std::string repair_utf8(std::string_view bytes);

}  // namespace plumaris

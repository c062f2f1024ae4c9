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
void append_utf8(std::string& out, char32_t c);

}  // namespace plumaris

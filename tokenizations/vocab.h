// The vocabulary: token text -> id, the id being the token's line number.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace plumaris {

using Vocab = std::unordered_map<std::string, int64_t>;

// Reads a vocabulary file: UTF-8, one token per line. Lines end at LF, CRLF or
// a lone CR and at nothing else; nothing is trimmed; a token that occurs on
// several lines keeps its last line's id. Throws TokenizerError when the file
// cannot be read or is not valid UTF-8.
Vocab load_vocab(const std::string& vocab_file);

// The same rules over text already in memory; `what` names it in errors.
Vocab parse_vocab(const std::string& text, const std::string& what);

}  // namespace plumaris

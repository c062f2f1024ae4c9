/*
 * Reads a vocabulary file into memory in one go and numbers its lines from 0. load_vocab does the
 * file work and hands the bytes to parse_vocab, which checks the whole text before it stores the
 * first token.
 */
#include "vocab.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tokenizer_error.h"
#include "unicode_text.h"

namespace plumaris {

Vocab parse_vocab(const std::string& text, const std::string& what) {
    const std::size_t bad = find_invalid_utf8(text);
    if (bad != std::string::npos) {
        throw TokenizerError("Vocabulary file '" + what + "' is not valid UTF-8: invalid byte sequence at byte offset " +
                             std::to_string(bad));
    }
    Vocab vocab;
    int64_t index = 0;
    std::size_t start = 0;
    const std::size_t n = text.size();
    while (start < n) {
        std::size_t end = start;
        while (end < n && text[end] != '\n' && text[end] != '\r') ++end;
        // An empty line is a token too, the empty string, and uses up an id: "a\n\nb" gives a=0,
        // ""=1, b=2.
        vocab[text.substr(start, end - start)] = index++;
        // CRLF is one line end; otherwise its LF would count as an empty line and shift the later
        // ids.
        if (end < n && text[end] == '\r' && end + 1 < n && text[end + 1] == '\n') ++end;
        start = end + 1;  // past the line end; at the very end no further token starts
    }
    return vocab;
}

Vocab load_vocab(const std::string& vocab_file) {
    std::ifstream in(vocab_file, std::ios::binary);
    if (!in) {
        throw TokenizerError("Cannot open vocabulary file '" + vocab_file + "': " + std::strerror(errno));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        throw TokenizerError("Cannot read vocabulary file '" + vocab_file + "': " + std::strerror(errno));
    }
    return parse_vocab(buffer.str(), vocab_file);
}

}  // namespace plumaris

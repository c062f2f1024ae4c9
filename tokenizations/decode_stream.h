// Text of a byte-level BPE's tokens as they come, one at a time: a token's
// bytes are released only once they complete a UTF-8 character, so every
// piece handed out is whole characters (a stream piece, a line of live text),
// and the pieces together are decode() of all the tokens.
#pragma once

#include <cstdint>
#include <string>

#include "byte_level_bpe.h"
#include "utf8_stream.h"

namespace plumaris {

class DecodeStream {
public:
    // Keeps a reference to `tokenizer`, which must outlive the stream.
    explicit DecodeStream(const ByteLevelBpe& tokenizer) : tokenizer_(tokenizer) {}

    // The text this token completes, maybe empty while a character is
    // incomplete. Throws TokenizerError for an id the vocabulary lacks, the
    // stream staying as it was.
    std::string push(int64_t id);
    // The end of the tokens: U+FFFD for a character left incomplete, else
    // empty. The stream can then start on new tokens.
    std::string finish();
    // Whether bytes of an incomplete character are held back.
    bool holding() const { return utf8_.holding(); }

private:
    const ByteLevelBpe& tokenizer_;
    Utf8Stream utf8_;
};

}  // namespace plumaris

/*
 * Passes each token's bytes through utf8_, which holds back incomplete characters; token_bytes()
 * throws before utf8_ is touched.
 */
#include "decode_stream.h"

namespace plumaris {

std::string DecodeStream::push(int64_t id) {
    std::string out;
    utf8_.push(tokenizer_.token_bytes(id), out);
    return out;
}

std::string DecodeStream::finish() {
    std::string out;
    utf8_.finish(out);
    return out;
}

}  // namespace plumaris

// GPT-2's byte-level BPE over arbitrary bytes. Valid UTF-8 encodes to ids
// that decode back to it byte for byte, at once or streamed; anything else
// is refused with TokenizerError. The same bytes read as token ids decode,
// at once or streamed, to the same valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_level_bpe.h"
#include "decode_stream.h"
#include "tokenizer_error.h"
#include "unicode_text.h"

namespace {

const plumaris::ByteLevelBpe& gpt2() {
    static const auto t = plumaris::ByteLevelBpe::from_vocab_and_merges(PLUMARIS_FIXTURES "/gpt2_tokenizer/vocab.json",
                                                                        PLUMARIS_FIXTURES "/gpt2_tokenizer/merges.txt");
    return *t;
}

std::string streamed(const std::vector<int64_t>& ids) {
    plumaris::DecodeStream stream(gpt2());
    std::string out;
    for (int64_t id : ids) {
        const std::string piece = stream.push(id);
        if (plumaris::find_invalid_utf8(piece) != std::string::npos) __builtin_trap();
        out += piece;
    }
    return out + stream.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool valid = plumaris::find_invalid_utf8(text) == std::string::npos;
    try {
        const auto ids = gpt2().encode(text);
        if (!valid) __builtin_trap();  // invalid UTF-8 must be refused
        if (gpt2().decode(ids) != text || streamed(ids) != text) __builtin_trap();
    } catch (const plumaris::TokenizerError&) {
        if (valid) __builtin_trap();
    }
    std::vector<int64_t> ids;
    for (std::size_t i = 0; i + 1 < size; i += 2) ids.push_back((data[i] << 8 | data[i + 1]) % (gpt2().max_id() + 1));
    const std::string decoded = gpt2().decode(ids);
    if (plumaris::find_invalid_utf8(decoded) != std::string::npos || streamed(ids) != decoded) __builtin_trap();
    return 0;
}

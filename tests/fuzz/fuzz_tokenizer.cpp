// Vocabulary parsing and the whole tokenizer over arbitrary bytes: the first
// line-separated half is a vocabulary, the rest the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "basic_tokenizer.h"
#include "tokenizer_error.h"
#include "unicode_text.h"
#include "vocab.h"
#include "wordpiece_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string vocab_text = input.substr(0, split);
    const std::string text = split == std::string::npos ? input : input.substr(split + 1);
    try {
        const plumaris::Vocab vocab = plumaris::parse_vocab(vocab_text, "fuzz");
        const plumaris::BasicTokenizer basic(true, {"[UNK]", "[SEP]"});
        const plumaris::WordpieceTokenizer wordpiece(vocab, "[UNK]");
        std::vector<std::string> pieces;
        for (const auto& token : basic.tokenize(plumaris::utf8_to_u32(text), {U"[CLS]"})) wordpiece.tokenize(token, pieces);
        const plumaris::BasicTokenizer plain(false, {}, false);
        plain.tokenize(text);
    } catch (const plumaris::TokenizerError&) {
        // invalid UTF-8 is reported, which is what should happen
    }
    return 0;
}

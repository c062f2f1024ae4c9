// Vocabulary parsing and the whole tokenizer over arbitrary bytes: the part
// before the first NUL byte is a vocabulary, the rest the text. The basic
// stage must also agree with the plain composition of its stages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "basic_reference.h"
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
        const plumaris::WordpieceTokenizer wordpiece(vocab, "[UNK]");
        const std::u32string u32 = plumaris::utf8_to_u32(text);
        for (const bool lower : {true, false}) {
            const plumaris::BasicTokenizer basic(lower, {"[UNK]", "[SEP]"}, lower);
            const auto tokens = basic.tokenize(u32, {U"[CLS]"});
            auto keep = basic.never_split;
            keep.insert(U"[CLS]");
            if (tokens != plumaris::reference::basic_tokens(basic, u32, keep)) __builtin_trap();
            std::vector<std::string> pieces;
            for (const auto& token : tokens) wordpiece.tokenize(token, pieces);
        }
    } catch (const plumaris::TokenizerError&) {
        // invalid UTF-8 is reported, which is what should happen
    }
    return 0;
}

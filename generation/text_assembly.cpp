/*
 * Turns tokens into readable text in three passes: spaces between words, joining with the special
 * tokens replaced, then removal of "##" and trimming. Spaces are added only to plain lowercase
 * words, so the special tokens still compare equal in the second pass.
 */
#include "text_assembly.h"

#include "char_classes.h"
#include "unicode_text.h"

namespace plumaris {

bool is_word(const std::string& word) {
    for (char c : word) {
        if (c < 'a' || c > 'z') return false;
    }
    return true;
}

std::string assemble_text(std::vector<std::string> tokens) {
    // tokens[i + 1] is tested before its own space is appended.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (is_word(tokens[i]) && is_word(tokens[i + 1])) tokens[i] += ' ';
    }
    std::string joined;
    for (const auto& token : tokens) {
        if (token == "[MASK]") continue;
        if (token == "[CLS]") {
            joined += "\n\n";
        } else if (token == "[SEP]") {
            joined += "\n";
        } else {
            joined += token;
        }
    }
    std::string text;
    text.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        // "play" and "##ing" become "playing", while "###" leaves one "#".
        if (joined[i] == '#' && i + 1 < joined.size() && joined[i + 1] == '#') {
            i += 2;
        } else {
            text += joined[i++];
        }
    }
    return u32_to_utf8(strip_split_whitespace(utf8_to_u32(text, "Generated text")));
}

}  // namespace plumaris

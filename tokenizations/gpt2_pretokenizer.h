// GPT-2's pre-tokenization: the text is cut into pieces (contractions,
// letters, numbers, other signs, white-space runs) before byte-pair merging,
// and no merge crosses a piece's edge.
#pragma once

#include <string_view>
#include <vector>

namespace plumaris {

// GPT-2's pattern, as ICU's regular expressions read it:
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// ICU's \s is the White_Space property, as it is where GPT-2 runs the
// pattern (U+000B, U+0085 and U+00A0 are white space, U+001C-U+001F not).
extern const char* const kGpt2PretokenizePattern;

// Appends the pieces of `text`, which must be valid UTF-8, to `out`, in text
// order; together they are the whole text. The views point into `text`.
void gpt2_pretokenize(std::string_view text, std::vector<std::string_view>& out);

}  // namespace plumaris

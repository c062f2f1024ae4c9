/*
 * Checks WordpieceTokenizer, which splits text at white space and then cuts each word into the
 * longest vocabulary pieces from left to right, pieces after the first carrying "##". A word that
 * can't be covered completely becomes a single unknown token. The table covers these rules with
 * ASCII pieces; the tests after it cover the length limit and characters of several bytes.
 */
#include <gtest/gtest.h>

#include "wordpiece_tokenizer.h"

namespace plumaris {
namespace {

using Tokens = std::vector<std::string>;

// "b" exists only as a continuation and "c" not at all, which the failing cases below depend on.
const Vocab& small_vocab() {
    static const Vocab vocab = {{"[UNK]", 0}, {"un", 1}, {"##aff", 2}, {"##able", 3}, {"a", 4}, {"##b", 5}};
    return vocab;
}

struct WordpieceCase {
    const char* name;
    std::string text;
    Tokens expected;
};
void PrintTo(const WordpieceCase& c, std::ostream* os) { *os << c.name; }


class WordpieceCases : public ::testing::TestWithParam<WordpieceCase> {};

TEST_P(WordpieceCases, Splits) {
    const WordpieceTokenizer tokenizer(small_vocab(), "[UNK]");
    EXPECT_EQ(tokenizer.tokenize(GetParam().text), GetParam().expected);
}

// "abc" matches "a" and "##b", but nothing covers "c", so the pieces already found are dropped and
// one [UNK] stands for the word. "ba" fails at once, as no piece may start with "b". An unknown
// word doesn't affect its neighbours.
INSTANTIATE_TEST_SUITE_P(
    Spec, WordpieceCases,
    ::testing::Values(WordpieceCase{"longest_first", "unaffable", {"un", "##aff", "##able"}},
                      WordpieceCase{"continuation", "ab", {"a", "##b"}},
                      WordpieceCase{"no_start_piece", "ba", {"[UNK]"}},
                      WordpieceCase{"whole_word_or_nothing", "abc", {"[UNK]"}},
                      WordpieceCase{"several_words", "ab unaffable ba", {"a", "##b", "un", "##aff", "##able", "[UNK]"}},
                      WordpieceCase{"case_is_exact", "Un", {"[UNK]"}},
                      WordpieceCase{"empty", "", {}},
                      WordpieceCase{"white_space_only", " \t\u3000 ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A hundred characters are still split although they take 300 bytes. One more gives [UNK], and
// since these pieces could cover any length, only the limit can cause that.
TEST(Wordpiece, WordLengthLimitInCodePoints) {
    Vocab vocab = {{"[UNK]", 0}, {"好", 1}, {"##好", 2}};
    const WordpieceTokenizer tokenizer(vocab, "[UNK]");
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "好";  // 300 bytes, 100 code points
    const auto pieces = tokenizer.tokenize(hundred);
    ASSERT_EQ(pieces.size(), 100u);
    EXPECT_EQ(pieces.front(), "好");
    EXPECT_EQ(pieces.back(), "##好");
    EXPECT_EQ(tokenizer.tokenize(hundred + "好"), (Tokens{"[UNK]"}));
}

// Candidates shrink a code point at a time, whatever its length in bytes.
TEST(Wordpiece, LongestFirstOverMultiByteCharacters) {
    const Vocab vocab = {{"[UNK]", 0}, {"好", 1}, {"##好", 2}, {"##好好", 3}, {"\U00020000", 4}, {"##é", 5}};
    const WordpieceTokenizer tokenizer(vocab, "[UNK]");
    EXPECT_EQ(tokenizer.tokenize("好好好"), (Tokens{"好", "##好好"}));
    // No longer piece starts the word, so "好" comes first. For the remaining three characters
    // "##好好好" is absent, "##好好" matches, and "##好" takes the last one.
    EXPECT_EQ(tokenizer.tokenize("好好好好"), (Tokens{"好", "##好好", "##好"}));
    EXPECT_EQ(tokenizer.tokenize("\U00020000"), (Tokens{"\U00020000"}));
    EXPECT_EQ(tokenizer.tokenize("\U00020000é好"), (Tokens{"\U00020000", "##é", "##好"}));
    EXPECT_EQ(tokenizer.tokenize("é"), (Tokens{"[UNK]"}));  // only a continuation
}

}  // namespace
}  // namespace plumaris

/*
 * Checks how a list of tokens is joined into text, and separately which strings count as words.
 * Named rows feed one parameterised test that compares the whole result, so a stray space, line
 * break or untrimmed end makes a row fail.
 */
#include <gtest/gtest.h>

#include "text_assembly.h"

namespace plumaris {
namespace {

struct AssemblyCase {
    const char* name;
    std::vector<std::string> tokens;
    std::string text;
};
// The test framework finds this by argument-dependent lookup, so it has to stay in the namespace
// of the type. A failure then shows the row's name.
void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, Joins) { EXPECT_EQ(assemble_text(GetParam().tokens), GetParam().text); }

// In "three_hashes" no single token holds "##", yet "###" shrinks to "#". The marker is therefore
// removed from the joined text, not token by token.
INSTANTIATE_TEST_SUITE_P(
    Spec, Assembly,
    ::testing::Values(AssemblyCase{"latin_words_spaced", {"hello", "world", "。"}, "hello world。"},
                      AssemblyCase{"pieces_run_together", {"play", "##ing", "game"}, "playinggame"},
                      AssemblyCase{"cls_and_sep", {"[CLS]", "天", "[SEP]", "地"}, "天\n地"},
                      AssemblyCase{"cls_inside", {"天", "[CLS]", "地"}, "天\n\n地"},
                      AssemblyCase{"no_trailing_space", {"天", "big", "word"}, "天big word"},
                      AssemblyCase{"mask_after_space_rule", {"a", "[MASK]", "b"}, "ab"},
                      AssemblyCase{"sep_between_words", {"a", "[SEP]", "b"}, "a\nb"},
                      AssemblyCase{"three_hashes", {"#", "#", "#"}, "#"},
                      AssemblyCase{"two_hashes", {"#", "#"}, ""},
                      AssemblyCase{"capitals_not_words", {"Hello", "world"}, "Helloworld"},
                      AssemblyCase{"pad_and_unk_stay", {"[PAD]", "x", "[UNK]"}, "[PAD]x[UNK]"},
                      AssemblyCase{"piece_keeps_space_before", {"big", "hell", "##o"}, "big hello"},
                      AssemblyCase{"trim_wide_white_space", {"\u3000", "天", "\u2029"}, "天"},
                      AssemblyCase{"empty", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsWord, Table) {
    // The empty string counts as a word: nothing in it breaks the rule.
    EXPECT_TRUE(is_word(""));
    EXPECT_TRUE(is_word("abcxyz"));
    for (const char* s : {"Abc", "a1", "##a", "天", "[sep]", "a b"}) EXPECT_FALSE(is_word(s)) << s;
}

}  // namespace
}  // namespace plumaris

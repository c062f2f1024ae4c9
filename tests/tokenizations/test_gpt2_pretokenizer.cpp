#include <gtest/gtest.h>

#include "gpt2_pretokenizer.h"

namespace plumaris {
namespace {

using Pieces = std::vector<std::string>;

// The pieces as Python's regex module cuts them by GPT-2's pattern.
struct PieceCase {
    const char* name;
    std::string text;
    Pieces pieces;
};
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class Gpt2Pretokenize : public ::testing::TestWithParam<PieceCase> {};

TEST_P(Gpt2Pretokenize, CutsAsThePattern) {
    std::vector<std::string_view> views;
    gpt2_pretokenize(GetParam().text, views);
    EXPECT_EQ(Pieces(views.begin(), views.end()), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Gpt2Pretokenize,
    ::testing::Values(
        // The last space of a run goes with the next word; a run at the end stays whole.
        PieceCase{"trailing_spaces", "Hello world   ", {"Hello", " world", "   "}},
        PieceCase{"contraction_and_space_run", "I'm  here\n\n", {"I", "'m", " ", " here", "\n\n"}},
        // U+000B and U+0085 are white space.
        PieceCase{"vertical_tab_and_next_line", "a\x0b" "b\xC2\x85 c", {"a", "\x0b", "b", "\xC2\x85", " c"}},
        // U+001C-U+001F are not white space (though Python's str.isspace says so); U+3000 is.
        PieceCase{"separators_are_other", "a \x1c" "b\x1f\xE3\x80\x80" "c", {"a", " \x1c", "b", "\x1f", "\xE3\x80\x80", "c"}},
        PieceCase{"signs_and_digits", "x=1+2.5;", {"x", "=", "1", "+", "2", ".", "5", ";"}},
        // Contractions are lower case only.
        PieceCase{"upper_case_contraction", "don'T 's", {"don", "'", "T", " '", "s"}},
        PieceCase{"ideographs", "你好，世界！", {"你好", "，", "世界", "！"}},
        PieceCase{"emoji_is_other", " \xF0\x9F\x98\x80x", {" \xF0\x9F\x98\x80", "x"}},
        PieceCase{"tabs_then_word", "\t\t a", {"\t\t", " a"}},
        // A combining mark is neither letter nor number; U+00A0 is white space.
        PieceCase{"mark_and_no_break_space", "e\xCC\x81t\xC2\xA0 9", {"e", "\xCC\x81", "t", "\xC2\xA0", " 9"}},
        PieceCase{"empty", "", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace plumaris

/*
 * Checks how raw text is cleaned, lower-cased and split into basic tokens, and the character
 * classes those steps rely on. A table of short inputs pins single rules under the default
 * options, and separate tests switch options off or pass tokens that must stay whole. A randomised
 * test then compares the tokenizer with a plain reference built from the same stages, which covers
 * combinations the table does not reach.
 */
#include <gtest/gtest.h>

#include <random>

#include "basic_reference.h"
#include "basic_tokenizer.h"
#include "char_classes.h"
#include "unicode_text.h"

namespace plumaris {
namespace {

using Tokens = std::vector<std::string>;

struct BasicCase {
    const char* name;
    std::string text;
    Tokens expected;
};
// Makes GoogleTest report the case's name instead of dumping the members.
void PrintTo(const BasicCase& c, std::ostream* os) { *os << c.name; }


class BasicTokenizerCases : public ::testing::TestWithParam<BasicCase> {};

TEST_P(BasicTokenizerCases, Tokenizes) {
    // The default options lower-case the text, strip accents and isolate ideographs and digits;
    // the table's expectations hold for these alone.
    const BasicTokenizer tokenizer;
    EXPECT_EQ(tokenizer.tokenize(GetParam().text), GetParam().expected);
}

// Each case pins one rule that a plausible mistake would break.
INSTANTIATE_TEST_SUITE_P(
    Spec, BasicTokenizerCases,
    ::testing::Values(
        BasicCase{"punctuation_and_case", "Hello, World!", {"hello", ",", "world", "!"}},
        BasicCase{"ideographs_and_digits", "我爱2020年", {"我", "爱", "2", "0", "2", "0", "年"}},
        BasicCase{"circled_digit_isolated", "x①y", {"x", "①", "y"}},
        BasicCase{"circled_ten_not_digit", "x⑩y", {"x⑩y"}},
        BasicCase{"ideographic_zero_not_digit", "x〇y", {"x〇y"}},
        BasicCase{"superscript_digit", "a²b", {"a", "²", "b"}},
        BasicCase{"accent_stripped", "Café", {"cafe"}},
        BasicCase{"diaeresis_stripped", "naïve", {"naive"}},
        BasicCase{"dotted_capital_i", "İstanbul", {"istanbul"}},
        BasicCase{"final_sigma", "ΟΔΟΣ", {"οδος"}},  // ends in U+03C2
        BasicCase{"sigma_before_case_ignorable_stop", "ΑΣ.Β", {"ασ", ".", "β"}},
        BasicCase{"sigma_before_comma_is_final", "ΑΣ,Β", {"ας", ",", "β"}},
        BasicCase{"apostrophe", "don't", {"don", "'", "t"}},
        BasicCase{"ascii_plus_is_punctuation", "a+b", {"a", "+", "b"}},
        BasicCase{"fullwidth_plus_is_symbol", "a＋b", {"a＋b"}},
        BasicCase{"fullwidth_yen_is_symbol", "a￥b", {"a￥b"}},
        BasicCase{"chinese_punctuation", "你好，世界。", {"你", "好", "，", "世", "界", "。"}},
        BasicCase{"special_token_split_without_list", "[UNK]", {"[", "unk", "]"}},
        BasicCase{"tabs_and_newlines_separate", "a\tb\nc\rd", {"a", "b", "c", "d"}},
        BasicCase{"zero_width_joiner_dropped", "a\u200Db", {"ab"}},
        BasicCase{"nul_dropped", std::string("a\0b", 3), {"ab"}},
        BasicCase{"vertical_tab_dropped", "a\vb", {"ab"}},
        BasicCase{"form_feed_dropped", "a\fb", {"ab"}},
        BasicCase{"next_line_dropped", "a\u0085b", {"ab"}},
        BasicCase{"soft_hyphen_dropped", "a\u00ADb", {"ab"}},
        BasicCase{"zero_width_space_dropped", "a\u200Bb", {"ab"}},
        BasicCase{"replacement_char_dropped", "a\uFFFDb", {"ab"}},
        BasicCase{"line_separator_splits", "a\u2028b", {"a", "b"}},
        BasicCase{"ideographic_space_splits", "a\u3000b", {"a", "b"}},
        BasicCase{"hangul_decomposes", "한", {"\u1112\u1161\u11AB"}},
        BasicCase{"kana_voicing_stripped", "が", {"か"}},
        BasicCase{"compatibility_ideograph", "\uF900", {"\u8C48"}},
        BasicCase{"lone_combining_mark_vanishes", "a \u0301", {"a"}},
        BasicCase{"fullwidth_letter_and_digit", "Ａ１", {"ａ", "１"}},
        BasicCase{"empty", "", {}},
        BasicCase{"only_space_and_controls", " \t\v\u200B ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BasicTokenizer, NoLowerCaseKeepsEverything) {
    const BasicTokenizer tokenizer(false);
    // Without lower-casing, accents stay and nothing is decomposed, so 한 and が come back as single
    // characters and the final sigma rule does not apply.
    EXPECT_EQ(tokenizer.tokenize("Café 한 が ΟΔΟΣ"), (Tokens{"Café", "한", "が", "ΟΔΟΣ"}));
}

TEST(BasicTokenizer, NeverSplitListKeepsTokenWhole) {
    const BasicTokenizer tokenizer;
    // The list given with the call is matched against the original spelling, so [UNK] is neither
    // lower-cased nor split at its brackets.
    EXPECT_EQ(tokenizer.tokenize("a [UNK] b", {"[UNK]"}), (Tokens{"a", "[UNK]", "b"}));
    // Lower-cased first, then kept whole because the folded form is listed.
    const BasicTokenizer listed(true, {"hello!"});
    EXPECT_EQ(listed.tokenize("Hello!"), (Tokens{"hello!"}));
    // Isolation of digits happens before the list can match.
    EXPECT_EQ(tokenizer.tokenize("[X1]", {"[X1]"}), (Tokens{"[", "x", "1", "]"}));
}

TEST(BasicTokenizer, NoChineseIsolation) {
    // The third argument turns off isolation for digits as well as ideographs, so the whole text
    // stays one token.
    const BasicTokenizer tokenizer(true, {}, false);
    EXPECT_EQ(tokenizer.tokenize("我爱2020年"), (Tokens{"我爱2020年"}));
}

TEST(WhitespaceTokenize, SplitsAtTheWiderSet) {
    // U+001C..U+001F (bidi B/S) split here though _clean_text drops them as controls.
    const auto pieces = whitespace_tokenize(U"  a\u001Cb\u0085c\u2029d\u00A0e  ");
    // Leading, trailing and repeated separators produce no empty pieces.
    EXPECT_EQ(pieces, (std::vector<std::u32string>{U"a", U"b", U"c", U"d", U"e"}));
    EXPECT_TRUE(whitespace_tokenize(U" \t\n ").empty());
}

TEST(CharClasses, WiderWhitespaceSetHas29CodePoints) {
    int count = 0;
    // Scans the whole code space, so a character added to or lost from the set changes the count.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) count += _is_split_whitespace(c) ? 1 : 0;
    EXPECT_EQ(count, 29);
}

TEST(CharClasses, Table) {
    // The ASCII signs $ and ` count as punctuation although Unicode classes them as symbols. The
    // fullwidth ～ and ＾ below get no such exception.
    EXPECT_TRUE(_is_punctuation(U'$'));
    EXPECT_TRUE(_is_punctuation(U'`'));
    EXPECT_TRUE(_is_punctuation(U'、'));
    EXPECT_TRUE(_is_punctuation(U'…'));
    EXPECT_FALSE(_is_punctuation(U'～'));
    EXPECT_FALSE(_is_punctuation(U'＾'));
    EXPECT_TRUE(_is_control(U'\u200D'));
    EXPECT_FALSE(_is_control(U'\t'));
    EXPECT_TRUE(_is_whitespace(U'\u3000'));
    // The line separator is not in this narrower set, yet it splits tokens in the table above;
    // that split comes from the wider set.
    EXPECT_FALSE(_is_whitespace(U'\u2028'));
    // Digits in parentheses, with a full stop or as subscripts count as digits. The fraction and
    // the Roman numeral below have numeric values but are not digits.
    EXPECT_TRUE(_is_digit(U'⑴'));
    EXPECT_TRUE(_is_digit(U'⒈'));
    EXPECT_TRUE(_is_digit(U'₂'));
    EXPECT_FALSE(_is_digit(U'½'));
    EXPECT_FALSE(_is_digit(U'Ⅷ'));
    const BasicTokenizer t;
    // A code point beyond the 16-bit range must be recognised too, while Hangul and kana are not
    // treated as ideographs.
    EXPECT_TRUE(t._is_chinese_char(0x2A700));
    EXPECT_FALSE(t._is_chinese_char(U'가'));
    EXPECT_FALSE(t._is_chinese_char(U'あ'));
}

// The tokenizer works on spans of one buffer and skips work for words that
// need none; on mixed random text it must give exactly what the plain
// composition of its stages gives, for every combination of options.
TEST(BasicTokenizer, AgreesWithItsStagesComposed) {
    const std::u32string alphabet =
        U"aZqE09 \t\n\r.,!?'\"[]#$-_()好世界，。、“”（）！ＡＢ１２ΣΑΟσςİıÉéè\u0301\u0308한がカ\u2028\u0085\u00A0\u3000"
        U"\u200D\u200B\u0000\uFFFD\U00020000\U0001F600\u2460\u2469\u3007\u00B2\uF900\u00AD\u001C\u000B\u1E9E";
    // Whole pieces are mixed in because single random characters would hardly ever spell a listed
    // token.
    const std::vector<std::u32string> pieces = {U"[UNK]", U"[SEP]", U"Hello!", U"ΟΔΟΣ", U"[X1]"};
    // Some entries match only under certain options: hello! needs lower-casing to match Hello!,
    // and [x1] also needs isolation off, since otherwise the digit is split out first.
    const std::unordered_set<std::u32string> keep = {U"[UNK]", U"[SEP]", U"hello!", U"[x1]", U"ς"};
    // The generator's sequence is fixed by the standard and is reduced with % instead of a library
    // distribution, so the same texts arise on each platform.
    std::mt19937 random(20261215);
    std::vector<std::u32string> texts = {U"", U" ", U"ΑΣ.Β ΑΣ,Β", U"[UNK][SEP]", U"HELLO! Hello!", U"\u0301\u0301 x"};
    for (int i = 0; i < 3000; ++i) {
        std::u32string text;
        // Between 0 and 39 draws, so empty texts occur too. A drawn piece adds several characters,
        // so a text can be longer than 39.
        const int length = static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k) {
            if (random() % 8 == 0) {
                text += pieces[random() % pieces.size()];
            } else {
                text += alphabet[random() % alphabet.size()];
            }
        }
        texts.push_back(text);
    }
    // Four option pairs over 3006 texts, 6 written by hand and 3000 random, give 12024
    // comparisons.
    for (const bool lower : {true, false}) {
        for (const bool chinese : {true, false}) {
            const BasicTokenizer tokenizer(lower, {}, chinese);
            for (const auto& text : texts) {
                BasicTokens tokens;
                tokenizer.tokenize_keeping(text, keep, tokens);
                std::vector<std::u32string> got;
                // Copies each token into a string of its own so that the lists can be compared by
                // value.
                for (std::size_t i = 0; i < tokens.size(); ++i) got.emplace_back(tokens[i]);
                // The reference receives the same tokenizer, so both sides work with the same
                // options. The first mismatch ends the test and prints the text that caused it.
                ASSERT_EQ(got, reference::basic_tokens(tokenizer, text, keep))
                    << u32_to_utf8(text) << " lower=" << lower << " chinese=" << chinese;
            }
        }
    }
}

TEST(BasicTokenizer, InvalidUtf8IsAnError) {
    const BasicTokenizer tokenizer;
    // One bad byte rejects the whole text, even though the two letters before it are valid.
    EXPECT_THROW(tokenizer.tokenize(std::string("ab\xff")), std::runtime_error);
    EXPECT_THROW(tokenizer.tokenize(std::string("\xed\xa0\x80")), std::runtime_error);  // a surrogate
    // A NUL written as a single byte is dropped as the table shows, but this two-byte spelling of
    // it is invalid and must throw.
    EXPECT_THROW(tokenizer.tokenize(std::string("\xc0\x80")), std::runtime_error);      // overlong NUL
}

}  // namespace
}  // namespace plumaris

/*
 * Decides the class bits of a code point from fixed ASCII rules and ICU properties, and splits or
 * strips text by them. Code points below 0x10000 are computed once into a table of 65536 bytes;
 * those above are computed again at each request. The classes overlap, because compute_flags tests
 * them independently: a tab is both kinds of white space but not a control character, and an ASCII
 * digit carries kDigit, kIsolated and kCaseStable.
 */
#include "char_classes.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <array>

namespace plumaris {
namespace {

bool compute_whitespace(char32_t c) {
    if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') return true;
    if (c < 0x80) return false;
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool compute_control(char32_t c) {
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    // DEL (0x7F) lies outside this range on purpose: it goes on to the category test and counts as
    // control.
    if (c >= 0x20 && c < 0x7F) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_C_MASK) != 0;
}

bool compute_punctuation(char32_t c) {
    // The ASCII ranges cover signs such as '$', '^', '`' and '~' whose
    // category is a symbol one; their full-width forms are not covered.
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
        return true;
    }
    if (c < 0x80) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool compute_digit(char32_t c) {
    if (c < 0x80) return c >= U'0' && c <= U'9';
    const int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool compute_split_whitespace(char32_t c) {
    // Outside tab, line feed, carriage return and space, these are control characters too, so
    // _clean_text has dropped them before the basic split.
    if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    const auto ch = static_cast<UChar32>(c);
    if (u_charType(ch) == U_SPACE_SEPARATOR) return true;
    const auto dir = u_charDirection(ch);
    return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

bool compute_case_stable(char32_t c) {
    if (c < 0x80) return !(c >= U'A' && c <= U'Z');
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const auto ch = static_cast<UChar32>(c);
    // isInert asks for more than having no decomposition: the character must not interact with its
    // neighbours either, since folding skips normalization for a word made only of stable
    // characters. If ICU gives no normalizer the answer is false, which chooses the full folding
    // path.
    return U_SUCCESS(status) && !u_hasBinaryProperty(ch, UCHAR_CHANGES_WHEN_LOWERCASED) && nfd->isInert(ch) &&
           u_charType(ch) != U_NON_SPACING_MARK;
}

uint8_t compute_flags(char32_t c) {
    return static_cast<uint8_t>((compute_whitespace(c) ? kWhitespace : 0) | (compute_control(c) ? kControl : 0) |
                                (compute_punctuation(c) ? kPunctuation : 0) | (compute_digit(c) ? kDigit : 0) |
                                (compute_split_whitespace(c) ? kSplitWhitespace : 0) |
                                (compute_case_stable(c) ? kCaseStable : 0) |
                                (is_cjk_ideograph(c) || compute_digit(c) ? kIsolated : 0));
}

}  // namespace

uint8_t char_flags_outside_bmp(char32_t c) { return compute_flags(c); }

const uint8_t* bmp_flags_table() {
    static const std::array<uint8_t, 0x10000> table = [] {
        std::array<uint8_t, 0x10000> t{};
        for (char32_t i = 0; i < 0x10000; ++i) t[i] = compute_flags(i);
        return t;
    }();
    return table.data();
}

std::vector<std::u32string> whitespace_tokenize(const std::u32string& text) {
    std::vector<std::u32string> tokens;
    for_each_whitespace_token(text, [&](std::u32string_view token) { tokens.emplace_back(token); });
    return tokens;
}

// The result views the caller's characters and is valid only as long as they are. Text of white
// space alone gives an empty view, as the second scan stops at begin.
std::u32string_view strip_split_whitespace(std::u32string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && _is_split_whitespace(text[begin])) ++begin;
    while (end > begin && _is_split_whitespace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace plumaris

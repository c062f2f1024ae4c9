// The basic tokenizer as the plain composition of its stages, with a string
// for every token at every step and ICU called for every word: the slow form
// that the tokenizer's own pipeline must always agree with.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "basic_tokenizer.h"
#include "char_classes.h"

namespace plumaris::reference {

inline std::u32string from_icu(const icu::UnicodeString& s) {
    std::u32string out;
    for (int32_t i = 0; i < s.length(); i += U16_LENGTH(s.char32At(i))) out.push_back(static_cast<char32_t>(s.char32At(i)));
    return out;
}

// Lower-cased by the root locale, decomposed, non-spacing marks dropped.
inline std::u32string fold(const std::u32string& token) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(token.data()), static_cast<int32_t>(token.size()));
    s.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString nfd = icu::Normalizer2::getNFDInstance(status)->normalize(s, status);
    std::u32string out;
    for (char32_t c : from_icu(nfd)) {
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.push_back(c);
    }
    return out;
}

inline std::vector<std::u32string> basic_tokens(const BasicTokenizer& t, const std::u32string& raw,
                                                const std::unordered_set<std::u32string>& keep) {
    std::u32string text = t._clean_text(raw);
    if (t.tokenize_chinese_chars) text = t._tokenize_chinese_chars(text);
    std::u32string joined;
    for (std::u32string token : whitespace_tokenize(text)) {
        if (t.do_lower_case && keep.count(token) == 0) token = fold(token);
        for (const auto& piece : t._run_split_on_punc(token, keep)) {
            if (!joined.empty()) joined += U' ';
            joined += piece;
        }
    }
    return whitespace_tokenize(joined);
}

}  // namespace plumaris::reference

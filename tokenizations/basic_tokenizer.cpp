#include "basic_tokenizer.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "char_classes.h"
#include "tokenizer_error.h"
#include "unicode_text.h"

namespace plumaris {
namespace {

const icu::Normalizer2& nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || n == nullptr) throw TokenizerError("ICU has no NFD normalizer: " + std::string(u_errorName(status)));
    return *n;
}

bool passes_unchanged(char32_t c) { return (char_flags(c) & kCaseStable) != 0; }

bool all_unchanged(const std::u32string& text) { return std::all_of(text.begin(), text.end(), passes_unchanged); }

std::u32string from_icu(const icu::UnicodeString& s) {
    std::u32string out;
    out.reserve(static_cast<std::size_t>(s.length()));
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

icu::UnicodeString to_icu(const std::u32string& s) {
    return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()));
}

std::unordered_set<std::u32string> to_u32_set(const std::vector<std::string>& items) {
    std::unordered_set<std::u32string> out;
    for (const auto& s : items) out.insert(utf8_to_u32(s, "never-split token"));
    return out;
}

}  // namespace

BasicTokenizer::BasicTokenizer(bool do_lower_case_, const std::vector<std::string>& never_split_,
                               bool tokenize_chinese_chars_)
    : do_lower_case(do_lower_case_), never_split(to_u32_set(never_split_)), tokenize_chinese_chars(tokenize_chinese_chars_) {}

std::vector<std::string> BasicTokenizer::tokenize(const std::string& text, const std::vector<std::string>& extra) const {
    std::vector<std::string> out;
    for (const auto& token : tokenize(utf8_to_u32(text), to_u32_set(extra))) out.push_back(u32_to_utf8(token));
    return out;
}

std::vector<std::u32string> BasicTokenizer::tokenize(const std::u32string& raw,
                                                     const std::unordered_set<std::u32string>& extra) const {
    if (extra.empty()) return tokenize_keeping(raw, never_split);
    std::unordered_set<std::u32string> merged = never_split;
    merged.insert(extra.begin(), extra.end());
    return tokenize_keeping(raw, merged);
}

std::vector<std::u32string> BasicTokenizer::tokenize_keeping(const std::u32string& raw,
                                                             const std::unordered_set<std::u32string>& keep) const {
    // Only tokens as long as some listed one can be listed; this spares a
    // hash of every single ideograph.
    std::size_t shortest = SIZE_MAX, longest = 0;
    for (const auto& entry : keep) {
        shortest = std::min(shortest, entry.size());
        longest = std::max(longest, entry.size());
    }
    const auto listed = [&](const std::u32string& token) {
        return token.size() >= shortest && token.size() <= longest && keep.count(token) != 0;
    };
    std::u32string text = _clean_text(raw);
    if (tokenize_chinese_chars) text = _tokenize_chinese_chars(text);

    std::vector<std::u32string> tokens = whitespace_tokenize(text);
    std::vector<std::u32string> out;
    out.reserve(tokens.size());
    for (std::u32string& token : tokens) {
        if (do_lower_case && !listed(token)) token = _run_strip_accents(_lower(token));
        if (std::none_of(token.begin(), token.end(), _is_punctuation)) {  // nothing to split off
            if (!token.empty()) out.push_back(std::move(token));
            continue;
        }
        for (auto& piece : _run_split_on_punc(token, keep)) {
            // Re-splitting each piece is the same as joining all of them with
            // spaces and splitting once, without building the joined text.
            const bool has_space = std::any_of(piece.begin(), piece.end(), _is_split_whitespace);
            if (!has_space) {
                out.push_back(std::move(piece));
                continue;
            }
            for (auto& part : whitespace_tokenize(piece)) out.push_back(std::move(part));
        }
    }
    return out;
}

std::u32string BasicTokenizer::_clean_text(const std::u32string& text) const {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c == 0 || c == 0xFFFD || _is_control(c)) continue;
        out.push_back(_is_whitespace(c) ? U' ' : c);
    }
    return out;
}

std::u32string BasicTokenizer::_tokenize_chinese_chars(const std::u32string& text) const {
    std::u32string out;
    out.reserve(text.size() * 3);
    for (char32_t c : text) {
        if (_is_chinese_char(c) || _is_digit(c)) {
            out.push_back(U' ');
            out.push_back(c);
            out.push_back(U' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool BasicTokenizer::_is_chinese_char(char32_t cp) const {
    // The CJK Unified Ideographs, extensions A to E and the two compatibility
    // blocks. Hangul and kana are left out on purpose: they spell words
    // (syllables join into words), while each ideograph is a word of its own.
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
           (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

std::u32string BasicTokenizer::_lower(const std::u32string& token) const {
    if (all_unchanged(token)) return token;
    bool ascii = true;
    for (char32_t c : token) ascii = ascii && c < 0x80;
    if (ascii) {
        std::u32string out = token;
        for (char32_t& c : out) {
            if (c >= U'A' && c <= U'Z') c += 32;
        }
        return out;
    }
    // The root locale gives the default full mappings with no language
    // tailoring; its only context rule is the final sigma, decided over the
    // whole white-space token.
    icu::UnicodeString s = to_icu(token);
    s.toLower(icu::Locale::getRoot());
    return from_icu(s);
}

std::u32string BasicTokenizer::_run_strip_accents(const std::u32string& text) const {
    if (all_unchanged(text)) return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = nfd().normalize(to_icu(text), status);
    if (U_FAILURE(status)) throw TokenizerError("NFD normalization failed: " + std::string(u_errorName(status)));
    std::u32string out;
    for (char32_t c : from_icu(decomposed)) {
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.push_back(c);
    }
    return out;
}

std::vector<std::u32string> BasicTokenizer::_run_split_on_punc(
    const std::u32string& text, const std::unordered_set<std::u32string>& keep) const {
    if (keep.count(text) != 0 || std::none_of(text.begin(), text.end(), _is_punctuation)) {
        return text.empty() ? std::vector<std::u32string>{} : std::vector<std::u32string>{text};
    }
    std::vector<std::u32string> pieces;
    bool start_new = true;
    for (char32_t c : text) {
        if (_is_punctuation(c)) {
            pieces.emplace_back(1, c);
            start_new = true;
        } else {
            if (start_new) pieces.emplace_back();
            start_new = false;
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

}  // namespace plumaris

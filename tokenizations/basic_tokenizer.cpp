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

bool all_unchanged(std::u32string_view text) { return std::all_of(text.begin(), text.end(), passes_unchanged); }

// The CJK Unified Ideographs, extensions A to E and the two compatibility
// blocks. Hangul and kana are left out on purpose: they spell words
// (syllables join into words), while each ideograph is a word of its own.
bool is_cjk_ideograph(char32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
           (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// Calls `word` with the span of every white-space separated word of
// text[begin, end). With `isolate`, each ideograph and digit is a word of its
// own: the same as surrounding it with spaces, as _tokenize_chinese_chars
// does, before the split. `word` may append to `text`.
template <typename Word>
void for_each_word(const std::u32string& text, std::size_t begin, std::size_t end, bool isolate, Word&& word) {
    const auto alone = [isolate](char32_t c) { return isolate && (is_cjk_ideograph(c) || _is_digit(c)); };
    std::size_t i = begin;
    while (i < end) {
        const char32_t c = text[i];
        if (_is_split_whitespace(c)) {
            ++i;
        } else if (alone(c)) {
            word(BasicTokens::Span{i++, 1});
        } else {
            const std::size_t start = i;
            while (i < end && !_is_split_whitespace(text[i]) && !alone(text[i])) ++i;
            word(BasicTokens::Span{start, i - start});
        }
    }
}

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
    BasicTokens tokens;
    if (extra.empty()) {
        tokenize_keeping(raw, never_split, tokens);
    } else {
        std::unordered_set<std::u32string> merged = never_split;
        merged.insert(extra.begin(), extra.end());
        tokenize_keeping(raw, merged, tokens);
    }
    std::vector<std::u32string> out;
    out.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) out.emplace_back(tokens[i]);
    return out;
}

void BasicTokenizer::tokenize_keeping(const std::u32string& raw, const std::unordered_set<std::u32string>& keep,
                                      BasicTokens& out) const {
    using Span = BasicTokens::Span;
    // Only tokens as long as some listed one can be listed; this spares a
    // hash of every single ideograph.
    std::size_t shortest = SIZE_MAX, longest = 0;
    for (const auto& entry : keep) {
        shortest = std::min(shortest, entry.size());
        longest = std::max(longest, entry.size());
    }
    const auto view = [&](Span s) { return std::u32string_view(out.text.data() + s.begin, s.size); };
    const auto listed = [&](Span s) {
        return s.size >= shortest && s.size <= longest && keep.count(std::u32string(view(s))) != 0;
    };
    // Re-splitting each piece at white space is the same as joining all the
    // pieces with spaces and splitting once, without building the joined text.
    const auto emit = [&](Span piece) {
        for_each_word(out.text, piece.begin, piece.begin + piece.size, false, [&](Span p) { out.spans.push_back(p); });
    };

    out.text = _clean_text(raw);
    out.spans.clear();
    out.spans.reserve(out.text.size() / 2 + 1);
    // Folded tokens go to the end of out.text, past the cleaned text the
    // split reads; the split indexes the text afresh at every step.
    for_each_word(out.text, 0, out.text.size(), tokenize_chinese_chars, [&](Span word) {
        if (do_lower_case && !all_unchanged(view(word)) && !listed(word)) {
            const std::u32string folded = _run_strip_accents(_lower(std::u32string(view(word))));
            word = Span{out.text.size(), folded.size()};
            out.text += folded;
        }
        const std::u32string_view w = view(word);
        if (std::none_of(w.begin(), w.end(), _is_punctuation) || listed(word)) {
            emit(word);
            return;
        }
        // _run_split_on_punc over the span: every sign a piece of its own,
        // the runs between them pieces too.
        std::size_t run = word.begin;
        const std::size_t end = word.begin + word.size;
        for (std::size_t i = word.begin; i < end; ++i) {
            if (!_is_punctuation(out.text[i])) continue;
            if (i > run) emit(Span{run, i - run});
            emit(Span{i, 1});
            run = i + 1;
        }
        if (end > run) emit(Span{run, end - run});
    });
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

bool BasicTokenizer::_is_chinese_char(char32_t cp) const { return is_cjk_ideograph(cp); }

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

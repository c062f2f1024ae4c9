#include "basic_tokenizer.h"

#include <algorithm>
#include <cstdint>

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

// Calls `word` with the span of every white-space separated word of
// text[begin, end). With `isolate`, each ideograph and digit is a word of its
// own: the same as surrounding it with spaces, as _tokenize_chinese_chars
// does, before the split. `word` may append to `text`.
template <typename Word>
void for_each_word(const std::u32string& text, std::size_t begin, std::size_t end, bool isolate, Word&& word) {
    const uint8_t alone = isolate ? kIsolated : 0;
    std::size_t i = begin;
    while (i < end) {
        const uint8_t flags = char_flags(text[i]);
        if (flags & kSplitWhitespace) {
            ++i;
        } else if (flags & alone) {
            word(BasicTokens::Span{i++, 1});
        } else {
            const std::size_t start = i;
            while (++i < end && (char_flags(text[i]) & (kSplitWhitespace | alone)) == 0) {
            }
            word(BasicTokens::Span{start, i - start});
        }
    }
}

// _run_split_on_punc over a span: calls `piece` with every sign as a piece of
// its own and with the runs between them.
template <typename Piece>
void for_each_punctuation_piece(const std::u32string& text, BasicTokens::Span word, Piece&& piece) {
    std::size_t run = word.begin;
    const std::size_t end = word.begin + word.size;
    for (std::size_t i = word.begin; i < end; ++i) {
        if (!_is_punctuation(text[i])) continue;
        if (i > run) piece(BasicTokens::Span{run, i - run});
        piece(BasicTokens::Span{i, 1});
        run = i + 1;
    }
    if (end > run) piece(BasicTokens::Span{run, end - run});
}

// The never-split list, asked about words as views. Only words as long as
// some listed token and starting like one can be listed: most words are
// turned away without building a string to hash.
class KeepList {
public:
    explicit KeepList(const std::unordered_set<std::u32string>& keep) : keep_(keep) {
        for (const auto& entry : keep) {
            shortest_ = std::min(shortest_, entry.size());
            longest_ = std::max(longest_, entry.size());
            if (!entry.empty()) starts_ |= uint64_t{1} << (entry[0] % 64);
        }
    }
    bool contains(std::u32string_view word) const {
        if (word.size() < shortest_ || word.size() > longest_) return false;
        if (!word.empty() && ((starts_ >> (word[0] % 64)) & 1) == 0) return false;
        return keep_.count(std::u32string(word)) != 0;
    }

private:
    const std::unordered_set<std::u32string>& keep_;
    std::size_t shortest_ = SIZE_MAX;
    std::size_t longest_ = 0;
    uint64_t starts_ = 0;  // bit c % 64 for the first character c of each listed token
};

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
    const KeepList listed(keep);
    const auto view = [&](Span s) { return std::u32string_view(out.text.data() + s.begin, s.size); };

    out.text = _clean_text(raw);
    out.spans.clear();
    out.spans.reserve(out.text.size() / 2 + 1);
    // Folded words go to the end of out.text, past the cleaned text the
    // split reads; the split indexes the text afresh at every step.
    for_each_word(out.text, 0, out.text.size(), tokenize_chinese_chars, [&](Span word) {
        // The classes of the whole word in one pass: most words are one
        // ideograph, with nothing to fold and nothing to split off.
        uint8_t every = 0xFF, some = 0;
        for (char32_t c : view(word)) {
            const uint8_t flags = char_flags(c);
            every &= flags;
            some |= flags;
        }
        bool folded = false;
        if (do_lower_case && (every & kCaseStable) == 0 && !listed.contains(view(word))) {
            const std::u32string text = _run_strip_accents(_lower(std::u32string(view(word))));
            word = Span{out.text.size(), text.size()};
            out.text += text;
            folded = true;
            some = 0;
            for (char32_t c : text) some |= char_flags(c);
        }
        // Only folding can change what is white space in a word, so only a
        // folded word's pieces are split at white space again (the same as
        // joining all the pieces with spaces and splitting once).
        const auto emit = [&](Span piece) {
            if (!folded) {
                out.spans.push_back(piece);
            } else {
                for_each_word(out.text, piece.begin, piece.begin + piece.size, false,
                              [&](Span p) { out.spans.push_back(p); });
            }
        };
        if ((some & kPunctuation) == 0 || listed.contains(view(word))) {
            emit(word);
        } else {
            for_each_punctuation_piece(out.text, word, emit);
        }
    });
}

std::u32string BasicTokenizer::_clean_text(const std::u32string& text) const {
    std::u32string out(text.size(), U'\0');
    std::size_t n = 0;
    for (char32_t c : text) {
        const uint8_t flags = char_flags(c);  // NUL is a control character too
        if (c == 0xFFFD || (flags & kControl) != 0) continue;
        out[n++] = (flags & kWhitespace) != 0 ? U' ' : c;
    }
    out.resize(n);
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
    return is_cjk_ideograph(cp);  // the ranges, and why Hangul and kana are not among them: char_classes.h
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

/*
 * Cuts text into pieces with an ICU regular expression and returns them as views of the caller's
 * UTF-8 bytes. ICU matches on a UTF-16 copy, so each match's offsets are converted back to byte
 * offsets by a walk that only moves forward.
 */
#include "gpt2_pretokenizer.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>
#include <string>

#include "tokenizer_error.h"

namespace plumaris {

// Alternatives are tried from left to right. In "a  b", with two spaces, \s+(?!\S) gives back the
// second space because a letter follows, so the pieces are "a", " " and " b". The final \s+ takes
// white space the others leave, such as a single line feed before a word.
const char* const kGpt2PretokenizePattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

namespace {

// Compiled once; a compiled pattern is shared between threads, each call
// making its own matcher.
const icu::RegexPattern& pattern() {
    static const std::unique_ptr<icu::RegexPattern> compiled = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        std::unique_ptr<icu::RegexPattern> p(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kGpt2PretokenizePattern), 0, where, status));
        if (U_FAILURE(status)) {
            throw TokenizerError(std::string("ICU cannot compile the pre-tokenization pattern: ") + u_errorName(status));
        }
        return p;
    }();
    return *compiled;
}

void check(UErrorCode status) {
    if (U_FAILURE(status)) throw TokenizerError(std::string("ICU's regular expressions failed: ") + u_errorName(status));
}

}  // namespace

void gpt2_pretokenize(std::string_view text, std::vector<std::string_view>& out) {
    if (text.empty()) return;
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw TokenizerError("A text of " + std::to_string(text.size()) +
                             " bytes is too long to tokenize at once: split it below 2 GiB");
    }
    // The matcher refers to this string rather than copying it, so it must live as long as the
    // matcher.
    const icu::UnicodeString units =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexMatcher> matcher(pattern().matcher(units, status));
    check(status);
    // The matches come in text order, so one walk over the text turns their
    // UTF-16 offsets into byte offsets.
    int32_t unit = 0;
    std::size_t byte = 0;
    const auto advance_to = [&](int32_t target) {
        while (unit < target) {
            // 'é' advances one unit and two bytes, an emoji beyond U+FFFF two units and four
            // bytes.
            const UChar32 c = units.char32At(unit);
            unit += U16_LENGTH(c);
            byte += U8_LENGTH(c);
        }
    };
    while (matcher->find(status)) {
        check(status);
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        check(status);
        advance_to(start);
        const std::size_t first = byte;
        advance_to(end);
        out.push_back(text.substr(first, byte - first));
    }
    // find() also returns false on an error, so without this check a failed match would pass for
    // the end of the text.
    check(status);
}

}  // namespace plumaris

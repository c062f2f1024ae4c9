/*
 * Measures the form of generated poems by adding counts to a PoemForm that the caller keeps across
 * texts. A text is cut into rows, the rows into stretches between punctuation marks, and the
 * stretches gathered into a poem until an empty row, a title or an author row closes it. The poem
 * is then counted, with the last character of its even lines turned into pinyin by ICU and the
 * pinyin reduced to a rhyme group.
 */
#include "poem_form.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <mutex>
#include <stdexcept>

#include "unicode_text.h"

namespace plumaris::cli {
namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_mark(char32_t c) {
    const int8_t t = u_charType(static_cast<UChar32>(c));
    // ICU numbers the categories from dash to other punctuation consecutively, but initial and
    // final quotation marks lie outside that range and are tested separately.
    return (t >= U_DASH_PUNCTUATION && t <= U_OTHER_PUNCTUATION) || t == U_INITIAL_PUNCTUATION ||
           t == U_FINAL_PUNCTUATION;
}

// One poem's complete lines, each as its characters.
using Poem = std::vector<std::u32string>;

// Lines count towards the form even when the poem is too short to be judged for rhyme. No line may
// be empty, since back() is taken on it; measure_poem_form stores only non-empty ones.
void add_poem(const Poem& poem, const RhymeTable& rhymes, PoemForm& form) {
    for (const auto& line : poem) {
        ++form.lines;
        if (line.size() == 5 || line.size() == 7) ++form.regular_lines;
    }
    std::vector<std::string> groups;
    for (std::size_t i = 1; i < poem.size(); i += 2) groups.push_back(rhymes.group(poem[i].back()));
    if (groups.size() < 2) return;
    ++form.poems;
    // An empty group stands for no known reading, so two such endings do not count as a rhyme.
    bool same = !groups[0].empty();
    for (const auto& g : groups) same = same && g == groups[0];
    if (same) ++form.rhyming_poems;
}

}  // namespace

std::string rhyme_group_of_syllable(const std::string& syllable) {
    // The two-letter initials come first, or "zhang" would match "z" and leave "hang". The length
    // test below keeps an initial from using up the whole syllable.
    static const char* const initials[] = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l", "g", "k",
                                           "h",  "j",  "q",  "x", "r", "z", "c", "s", "y", "w"};
    std::string initial;
    for (const char* i : initials) {
        if (syllable.rfind(i, 0) == 0 && syllable.size() > std::char_traits<char>::length(i)) {
            initial = i;
            break;
        }
    }
    std::string f = syllable.substr(initial.size());
    if (f.empty() || f.find_first_not_of("aeiouvnrg") != std::string::npos) return "";
    // After j, q, x and y a written u is ü; y and w only spell a medial.
    if ((initial == "j" || initial == "q" || initial == "x" || initial == "y") && f[0] == 'u') f[0] = 'v';
    // Rewritten so that "ye" lands in the "ie" group; a bare "e" would fall into "o" below.
    if (initial == "y" && f == "e") f = "ie";
    // Matching the tail covers finals with a medial too: "xiong" leaves "iong" and gives "eng",
    // and "jun" becomes "vn" and gives "en". The short finals further down are compared whole.
    if (ends_with(f, "ang")) return "ang";
    if (ends_with(f, "eng") || ends_with(f, "ing") || ends_with(f, "ong")) return "eng";
    if (ends_with(f, "an")) return "an";
    if (ends_with(f, "en") || ends_with(f, "in") || ends_with(f, "un") || ends_with(f, "vn")) return "en";
    if (ends_with(f, "ai")) return "ai";
    if (ends_with(f, "ei") || f == "ui") return "ei";
    if (ends_with(f, "ao")) return "ao";
    if (ends_with(f, "ou") || f == "iu") return "ou";
    if (f == "ie" || f == "ve" || f == "ue") return "ie";
    if (f == "a" || f == "ia" || f == "ua") return "a";
    if (f == "o" || f == "uo" || f == "e") return "o";
    if (f == "i" || f == "v" || f == "er") return "i";
    if (f == "u") return "u";
    return "";
}

struct RhymeTable::Impl {
    std::unique_ptr<icu::Transliterator> to_pinyin;
    std::mutex mutex;  // a transliterator is not safe for concurrent use
};

RhymeTable::RhymeTable() : impl_(std::make_unique<Impl>()) {
    UParseError where;
    UErrorCode status = U_ZERO_ERROR;
    // The step to v must come before the marks are removed, or ü would collapse into u and "lǜ"
    // would read as "lu" rather than "lv".
    const auto rules = icu::UnicodeString::fromUTF8(
        ":: Han-Latin ; [ǖǘǚǜü] > v ; :: NFD ; :: [:Nonspacing Mark:] Remove ; :: Lower ; :: NFC ;");
    impl_->to_pinyin.reset(icu::Transliterator::createFromRules("plumaris-rhyme", rules, UTRANS_FORWARD, where, status));
    if (U_FAILURE(status) || !impl_->to_pinyin) {
        throw std::runtime_error(std::string("The character database has no Han to pinyin transliteration: ") +
                                 u_errorName(status));
    }
}

// Defined here because unique_ptr can destroy Impl only where its type is complete.
RhymeTable::~RhymeTable() = default;

std::string RhymeTable::group(char32_t c) const {
    if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_SCRIPT) != USCRIPT_HAN) return "";
    icu::UnicodeString s(static_cast<UChar32>(c));
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->to_pinyin->transliterate(s);
    }
    std::string syllable;
    s.toUTF8String(syllable);
    // Only the part before the first space is used; without a space, npos makes substr take the
    // whole string.
    const auto space = syllable.find(' ');
    return rhyme_group_of_syllable(syllable.substr(0, space));
}

void measure_poem_form(const std::string& text, const RhymeTable& rhymes, PoemForm& form) {
    std::string plain = text;
    // One placeholder makes an unknown token count as one character; the brackets of "[UNK]" are
    // punctuation and would split the line. The placeholder is not Han, so as a rhyme ending it
    // has no group.
    for (std::size_t at; (at = plain.find("[UNK]")) != std::string::npos;) plain.replace(at, 5, "□");
    const std::u32string chars = utf8_to_u32(plain);

    Poem poem;
    std::u32string line_text, current;
    std::size_t start = 0;
    // The last row ends at chars.size(), which moves start past the size and stops the loop. A
    // text that ends in a newline thus yields one more, empty row.
    while (start <= chars.size()) {
        const std::size_t end = std::min(chars.find(U'\n', start), chars.size());
        const std::u32string line = chars.substr(start, end - start);
        const bool last_line = end == chars.size();
        start = end + 1;
        if (line.find_first_not_of(U" \t\r\u3000") == std::u32string::npos) {  // an empty line ends a poem
            add_poem(poem, rhymes, form);
            poem.clear();
            continue;
        }
        if (line[0] == U'《' || line.rfind(U"作者", 0) == 0) {
            add_poem(poem, rhymes, form);
            poem.clear();
            continue;
        }
        current.clear();
        for (char32_t c : line) {
            // "春风又绿江南岸，明月何时照我还。" gives two lines of seven characters; the empty check drops the
            // gap between adjacent marks.
            if (is_mark(c)) {
                if (!current.empty()) poem.push_back(current);
                current.clear();
            } else if (c != U' ' && c != U'\t' && c != U'\u3000') {
                current += c;
            }
        }
        // A row break ends a stretch as a mark does, except on the text's last row, where the
        // stretch may be cut short.
        if (!current.empty() && !last_line) poem.push_back(current);
    }
    // Counts the poem still open when the text ends without an empty row.
    add_poem(poem, rhymes, form);
}

}  // namespace plumaris::cli

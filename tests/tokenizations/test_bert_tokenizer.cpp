/*
 * Checks BertTokenizer through files on disk: tests write a vocabulary into a TempDir, build a
 * tokenizer from its path and compare ids, tokens, saved bytes or error text. Two tables of cases
 * cover how bytes split into lines and how a vocabulary is written back; single tests cover
 * lookups, tokenizing, failed loads and from_pretrained. LogCapture hooks into the logger that the
 * tokenizer code shares, so it has to exist before the call whose warnings are counted.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "tokenization_bert.h"
#include "tokenizer_error.h"
#include "tokenizer_log.h"

namespace plumaris {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using Tokens = std::vector<std::string>;
using Ids = std::vector<int64_t>;

// Collects the tokenizer log's warnings for one test.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        // The bare message, without time or level, is all that count() gets to search.
        sink_->set_pattern("%v");
        tokenizer_logger()->sinks().push_back(sink_);
    }
    // Takes out this sink alone and leaves the logger's others. The logger shares ownership of the
    // sink, so without this it would go on writing to stream_ after the stream is destroyed.
    ~LogCapture() {
        auto& sinks = tokenizer_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // The search resumes one byte after each hit, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    int count(const std::string& needle) const {
        const std::string text = stream_.str();
        int n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    // Declared before sink_ because the sink keeps a reference to it: members are built in this
    // order and destroyed in reverse.
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Ids count lines from zero. A token that is not in the file gets the id of [UNK], here 1, and an
// id outside the file, too high or negative, turns into the text [UNK].
TEST(BertTokenizer, IdsAreLineNumbers) {
    TempDir dir;
    const BertTokenizer tokenizer(dir.write("vocab.txt", "[PAD]\n[UNK]\n你\n好\n"));
    EXPECT_EQ(tokenizer.vocab_size(), 4);
    EXPECT_EQ(tokenizer.convert_tokens_to_ids(Tokens{"你", "们"}), (Ids{2, 1}));
    EXPECT_EQ(tokenizer.convert_tokens_to_ids("好"), 3);
    EXPECT_EQ(tokenizer.convert_ids_to_tokens(Ids{3, 99, -1}), (Tokens{"好", "[UNK]", "[UNK]"}));
}

struct LineCase {
    const char* name;
    std::string bytes;
    Tokens lines;  // tokens in id order
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }


class VocabLines : public ::testing::TestWithParam<LineCase> {};

// The size is checked first, so a surplus line fails even when each expected one is found. It
// counts distinct tokens, so a case must not repeat a line.
TEST_P(VocabLines, SplitsExactly) {
    TempDir dir;
    const BertTokenizer tokenizer(dir.write("vocab.txt", GetParam().bytes));
    const auto& lines = GetParam().lines;
    ASSERT_EQ(tokenizer.vocab_size(), static_cast<int64_t>(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(tokenizer.vocab.at(lines[i]), static_cast<int64_t>(i)) << "line " << i;
    }
}

// LF, CR LF and a lone CR each end a line, and an end after the last line adds no empty token. In
// "a\r\r\nb" the first CR ends "a" and the CR LF after it ends an empty line, giving ids 0, 1 and
// 2. Other Unicode breaks, form feeds, blanks and a byte order mark stay in the token.
INSTANTIATE_TEST_SUITE_P(
    Spec, VocabLines,
    ::testing::Values(LineCase{"lf", "a\nb\n", {"a", "b"}},
                      LineCase{"crlf", "a\r\nb\r\n", {"a", "b"}},
                      LineCase{"lone_cr", "a\rb", {"a", "b"}},
                      LineCase{"cr_cr_lf_gives_an_empty_line", "a\r\r\nb", {"a", "", "b"}},
                      LineCase{"last_line_without_end", "a\nb", {"a", "b"}},
                      LineCase{"empty_line_is_a_token", "a\n\nb\n", {"a", "", "b"}},
                      LineCase{"nothing_trimmed", " a\t\nb \n", {" a\t", "b "}},
                      LineCase{"bom_kept", "\xEF\xBB\xBF[PAD]\nx\n", {"\xEF\xBB\xBF[PAD]", "x"}},
                      LineCase{"other_breaks_belong_to_the_token", "a\u0085b\u2028c\u2029d\fe\vf\n",
                               {"a\u0085b\u2028c\u2029d\fe\vf"}},
                      LineCase{"empty_file", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The third line overwrites the id 0 of "a" with 2 and "b" keeps 1. Id 0 then has no token and
// reads back as [UNK], although the file has no such line. The size is the number of distinct
// tokens, so it can be smaller than the highest id plus one.
TEST(BertTokenizer, RepeatedLineKeepsLastId) {
    TempDir dir;
    const BertTokenizer tokenizer(dir.write("vocab.txt", "a\nb\na\n"));
    EXPECT_EQ(tokenizer.vocab.at("a"), 2);
    EXPECT_EQ(tokenizer.vocab_size(), 2);
    EXPECT_EQ(tokenizer.convert_ids_to_tokens(Ids{0}), (Tokens{"[UNK]"}));
}

struct SaveCase {
    const char* name;
    std::string bytes;
    std::string written;
    int warnings;
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }


class SaveVocabulary : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveVocabulary, WritesTokensInIdOrder) {
    TempDir in;
    TempDir out;
    const BertTokenizer tokenizer(in.write("vocab.txt", GetParam().bytes));
    // Attached after loading, so that only warnings given by save_vocabulary are counted.
    LogCapture log;
    const auto [path] = tokenizer.save_vocabulary(out.path());
    EXPECT_EQ(path, (fs::path(out.path()) / "vocab.txt").string());
    EXPECT_EQ(testing::read_file(path), GetParam().written);
    EXPECT_EQ(log.count("vocabulary indices are not consecutive"), GetParam().warnings);
}

// In the first case "b" has id 1 and "a" id 2, so "b" is written first. In the second, ids 1 and 2
// both lie behind the missing 0, yet there is one warning: it is given per gap, not per token
// moved. The last case shows that CR LF is written as LF and that the final line gains an end.
INSTANTIATE_TEST_SUITE_P(Spec, SaveVocabulary,
                         ::testing::Values(SaveCase{"gap_at_start", "a\nb\na\n", "b\na\n", 1},
                                           SaveCase{"gap_in_front_of_two", "a\na\nb\n", "a\nb\n", 1},
                                           SaveCase{"no_gap", "[UNK]\n你\r\n好", "[UNK]\n你\n好\n", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Saving closes the gap, so "b" moves from id 1 to 0 and "a" from 2 to 1. Ids made before the save
// don't fit the reloaded tokenizer.
TEST(BertTokenizer, SavedGappyVocabularyReloadsWithNewIds) {
    TempDir in;
    TempDir out;
    const BertTokenizer tokenizer(in.write("vocab.txt", "a\nb\na\n"));
    LogCapture log;
    const BertTokenizer reloaded(std::get<0>(tokenizer.save_vocabulary(out.path())));
    EXPECT_EQ(reloaded.vocab.at("b"), 0);
    EXPECT_EQ(reloaded.vocab.at("a"), 1);
}

// Ideographs are split off as words of their own, which leaves [SEP] standing alone just as spaces
// do. In the last case the brackets and the letters between them become three separate words, each
// unknown to this vocabulary.
TEST(BertTokenizer, SpecialTokenSetApartByIdeographsSurvives) {
    TempDir dir;
    const BertTokenizer tokenizer(dir.write("vocab.txt", "[UNK]\n[SEP]\n你\n好\nok\n"));
    EXPECT_EQ(tokenizer.tokenize("你好[SEP]"), (Tokens{"你", "好", "[SEP]"}));
    EXPECT_EQ(tokenizer.tokenize("ok [SEP] ok"), (Tokens{"ok", "[SEP]", "ok"}));
    // Joined to letters it is ordinary text.
    EXPECT_EQ(tokenizer.tokenize("ok[SEP]"), (Tokens{"ok", "[UNK]", "[UNK]", "[UNK]"}));
}

// Neither case nor punctuation is touched here, so "Hello," matches its line whole. The
// ideographic space U+3000 separates words like an ASCII space.
TEST(BertTokenizer, WithoutBasicStageOnlyWhiteSpaceSplits) {
    TempDir dir;
    BertTokenizerOptions options;
    options.do_basic_tokenize = false;
    const BertTokenizer tokenizer(dir.write("vocab.txt", "[UNK]\nHello,\n你好\n"), options);
    EXPECT_EQ(tokenizer.tokenize("Hello, 你好\u3000Hi"), (Tokens{"Hello,", "你好", "[UNK]"}));
}

// Tokens are joined by spaces, then each " ##" is removed and the ends are stripped. A leading
// "##a" has no space before it and so keeps its mark; U+3000 and the newline count as white space
// at the ends.
TEST(BertTokenizer, ConvertTokensToString) {
    TempDir dir;
    const BertTokenizer tokenizer(dir.write("vocab.txt", "[UNK]\n"));
    EXPECT_EQ(tokenizer.convert_tokens_to_string({"un", "##aff", "##able"}), "unaffable");
    EXPECT_EQ(tokenizer.convert_tokens_to_string({"##a", "b"}), "##a b");
    EXPECT_EQ(tokenizer.convert_tokens_to_string({"\u3000", "x", "\n"}), "x");
}

TEST(BertTokenizer, MissingFileGivesTheMessage) {
    try {
        BertTokenizer tokenizer("/nonexistent/vocab.txt");
        // FAIL records the failure and returns without throwing, so the handler below can't
        // swallow it.
        FAIL() << "no error";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can't find a vocabulary file at path '/nonexistent/vocab.txt'. To load the vocabulary from a Google "
                  "pretrained model use `tokenizer = BertTokenizer.from_pretrained(PRETRAINED_MODEL_NAME)`");
    }
    TempDir dir;
    EXPECT_THROW(BertTokenizer tokenizer(dir.path()), TokenizerError);  // a directory is no vocabulary file
}

// "ok\n" takes bytes 0 to 2. The bytes E4 BD open a three-byte character that the newline cuts
// short; the offset reported is where that character starts, not where it breaks off.
TEST(BertTokenizer, InvalidUtf8NamesFileAndOffset) {
    TempDir dir;
    const std::string path = dir.write("vocab.txt", "ok\n\xe4\xbd\n");
    try {
        BertTokenizer tokenizer(path);
        FAIL() << "no error";
    } catch (const TokenizerError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find("byte offset 3"), std::string::npos) << message;
    }
}

TEST(BertTokenizer, UnreadableFileGivesSystemReason) {
    // Root bypasses permission bits, so the load would succeed and the test would fail for no
    // fault of the tokenizer.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const std::string path = dir.write("vocab.txt", "a\n");
    fs::permissions(path, fs::perms::none);
    try {
        BertTokenizer tokenizer(path);
        FAIL() << "no error";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
    }
}

// Looking up an id needs [UNK] in the vocabulary as its fallback and throws without it. The other
// direction, from id to token, still gives the text [UNK].
TEST(BertTokenizer, NoUnkTokenMeansUnknownTokensHaveNoId) {
    TempDir dir;
    const BertTokenizer tokenizer(dir.write("vocab.txt", "a\n"));
    EXPECT_THROW(tokenizer.convert_tokens_to_ids("b"), TokenizerError);
}

TEST(FromPretrained, LocalDirectoryAndNamedModels) {
    TempDir dir;
    dir.write("vocab.txt", "[UNK]\nhello\nHello\n");
    // The default lower-cases, so "hello" is found although "Hello" has a line too.
    EXPECT_EQ(BertTokenizer::from_pretrained(dir.path())->tokenize("Hello"), (Tokens{"hello"}));

    TempDir cache;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    // The cache is an empty temporary directory, so the named model can't be found, whatever the
    // user's own cache holds.
    EXPECT_THROW(BertTokenizer::from_pretrained("bert-base-chinese"), TokenizerError);
    fs::create_directories(BertTokenizer::named_model_cache_dir("bert-base-cased"));
    fs::copy_file(fs::path(dir.path()) / "vocab.txt",
                  fs::path(BertTokenizer::named_model_cache_dir("bert-base-cased")) / "vocab.txt");
    LogCapture log;
    // The name alone turns lower-casing off: the same vocabulary now gives "Hello", with one
    // warning about the cased model.
    const auto cased = BertTokenizer::from_pretrained("bert-base-cased");
    EXPECT_EQ(cased->tokenize("Hello"), (Tokens{"Hello"}));
    EXPECT_EQ(log.count("is a cased model"), 1);
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace plumaris

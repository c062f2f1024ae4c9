/*
 * Checks byte-level BPE against two vocabularies: GPT-2's real one, whose expected ids come from
 * the reference fixture, and a thirteen-token one small enough to trace each merge by hand. The
 * parameterised suites compare encode() and decode() with the same table row, so each direction is
 * judged on its own. The rest feeds in unknown ids, unspellable text and malformed files, and
 * looks for fragments of the TokenizerError's message. The GPT-2 and tiny tokenizers are static
 * locals built at first use and shared from then on, while tests that need an unused cache or
 * files of their own build another.
 */
#include <gtest/gtest.h>

#include <thread>

#include "byte_level_bpe.h"
#include "bytes_to_unicode.h"
#include "fixtures.h"
#include "gpt2_fixture.h"
#include "tokenizer_error.h"
#include "unicode_text.h"

namespace plumaris {
namespace {
using namespace plumaris::testing;
using Ids = std::vector<int64_t>;

// GPT-2's real vocabulary against the reference's ids.
class Gpt2Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Gpt2Encoding, EncodesAsTheReference) {
    EXPECT_EQ(gpt2_tokenizer().encode(GetParam().text), GetParam().ids);
}

// Starts from the reference's ids, not from encode()'s result, so that opposite mistakes in the
// two directions cannot cancel out.
TEST_P(Gpt2Encoding, DecodesToTheTextByteForByte) {
    EXPECT_EQ(gpt2_tokenizer().decode(GetParam().ids), GetParam().text);
}

// The table is read while GoogleTest registers the tests, before any of them runs, so an
// unreadable encodings.json stops the whole program. Case names become test names: they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, Gpt2Encoding, ::testing::ValuesIn(gpt2_encodings()),
                         [](const auto& info) { return info.param.name; });

// A plain TEST can share the suite's name because the instantiated suite is called
// Texts/Gpt2Encoding. It has no parameter to get.
TEST(Gpt2Encoding, FixtureComesFromTheRealVocabulary) {
    const auto file = gpt2_encodings_file();
    EXPECT_NE(file.at("source").get<std::string>().find("openai-community/gpt2"), std::string::npos);
    // A lower bound, so that cases can be added freely but a fixture cut short does not pass with
    // little tested.
    EXPECT_GE(file.at("cases").size(), 30u);
    const ByteLevelBpe& gpt2 = gpt2_tokenizer();
    // 256 single bytes, 50000 merge results and one special token make 50257, numbered from 0
    // without gaps; hence the largest id is 50256.
    EXPECT_EQ(gpt2.vocab_size(), 50257);
    EXPECT_EQ(gpt2.max_id(), 50256);
    EXPECT_EQ(gpt2.merges().size(), 50000u);
    EXPECT_EQ(gpt2.end_of_text_id(), 50256);
    EXPECT_EQ(gpt2.special_ids(), (Ids{50256}));
    EXPECT_EQ(gpt2.unknown_id(), std::nullopt);
    EXPECT_EQ(gpt2.kind(), TokenizerKind::ByteLevelBpe);
}

TEST(Gpt2Encoding, TokensAreSpeltInByteCharacters) {
    const ByteLevelBpe& gpt2 = gpt2_tokenizer();
    EXPECT_EQ(gpt2.tokenize("Hello world\n"), (std::vector<std::string>{"Hello", "Ġworld", "Ċ"}));
    EXPECT_EQ(gpt2.token_to_id("Ġworld"), 995);
    // Lookup goes by the spelling in byte characters, so a raw space finds nothing; token_bytes()
    // below turns the Ġ back into the space.
    EXPECT_EQ(gpt2.token_to_id(" world"), std::nullopt);
    EXPECT_EQ(gpt2.id_to_token(50256), "<|endoftext|>");
    EXPECT_EQ(gpt2.token_bytes(995), " world");
}

// Every byte has a token of its own; what it stands for is the byte itself.
TEST(Gpt2Encoding, EveryByteIsOneToken) {
    const ByteLevelBpe& gpt2 = gpt2_tokenizer();
    for (int b = 0; b < 256; ++b) {
        std::string spelling;
        append_utf8(spelling, byte_to_unicode()[b]);
        const auto id = gpt2.token_to_id(spelling);
        // An assertion, not an expectation, because the next line dereferences the id.
        ASSERT_TRUE(id.has_value()) << b;
        // The length is given explicitly so that byte 0 makes a string of one byte; taken as a C
        // string it would be empty.
        EXPECT_EQ(gpt2.token_bytes(*id), std::string(1, static_cast<char>(b))) << b;
        EXPECT_EQ(unicode_to_byte(byte_to_unicode()[b]), b);
    }
    // Both are moved up by 256: the space 0x20 is spelt U+0120 and the newline 0x0A is spelt
    // U+010A, while a printable letter such as 'a' stands for itself.
    EXPECT_EQ(byte_to_unicode()[' '], U'Ġ');
    EXPECT_EQ(byte_to_unicode()['\n'], U'Ċ');
    EXPECT_EQ(unicode_to_byte(U'a'), 'a');
    EXPECT_EQ(unicode_to_byte(U' '), -1);  // the space is spelt Ġ
}

// Encoding from several threads at once, the piece cache filling as they go,
// gives each thread the reference's ids.
TEST(Gpt2Encoding, ThreadsShareOneTokenizer) {
    // A tokenizer of this test's own, since earlier tests may already have filled the cache of the
    // shared one and left the threads nothing to add.
    const auto tokenizer =
        ByteLevelBpe::from_vocab_and_merges(gpt2_fixture("vocab.json"), gpt2_fixture("merges.txt"));
    const auto cases = gpt2_encodings();
    // One counter for each thread, so counting needs no lock; they are read only after every join.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread's number is captured by value because the loop goes on changing it. The rest
        // is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    // Threads start 0, 7, 14 and 21 cases into the table, so they tend to work on
                    // different texts at a time; the modulo still takes each through every case
                    // once a round.
                    const auto& c = cases[(i + t * 7) % cases.size()];
                    if (tokenizer->encode(c.text) != c.ids) ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

// The hand-made vocabulary: a..e, Ġ, and merges by rank
//   0: b c   1: a b   2: Ġ a   3: Ġa b   4: a bc   5: c d
struct TinyCase {
    const char* name;
    std::string text;
    Ids ids;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const TinyCase& c, std::ostream* os) { *os << c.name; }

class TinyBpe : public ::testing::TestWithParam<TinyCase> {
protected:
    // The ids used below: a to e are 0 to 4, Ġ 5, ab 6, bc 7, abc 8, Ġa 9, cd 11 and <|endoftext|>
    // 12, which leaves 10 for Ġab.
    static const ByteLevelBpe& tiny() {
        static const auto t = ByteLevelBpe::from_vocab_and_merges(fixture("bpe_tiny/vocab.json"),
                                                                  fixture("bpe_tiny/merges.txt"));
        return *t;
    }
};

TEST_P(TinyBpe, Encodes) {
    EXPECT_EQ(tiny().encode(GetParam().text), GetParam().ids);
    EXPECT_EQ(tiny().decode(GetParam().ids), GetParam().text);
}

// Special tokens are cut out first and the text on either side is encoded apart: in
// "a<|endoftext|>b" the a and b never meet, giving 0, 12, 1 and not ab's 6. In " ac" no merge of a
// and c competes, so Ġ a (rank 2) applies and gives 9, then 2.
INSTANTIATE_TEST_SUITE_P(
    Merges, TinyBpe,
    ::testing::Values(
        // b c (rank 0) before a b (rank 1), then a bc (rank 4).
        TinyCase{"lower_rank_first", "abc", {8}},
        // a b (rank 1) before Ġ a (rank 2), though Ġ a stands further left:
        // then Ġ and ab do not merge, and Ġab (Ġa b) is never reached.
        TinyCase{"rank_not_position", " ab", {5, 6}},
        TinyCase{"left_pair_only_merge", " ac", {9, 2}},
        // b c (rank 0) takes the c that c d (rank 5) wanted.
        TinyCase{"taken_symbol", "bcd", {7, 3}},
        TinyCase{"later_rank_alone", "acd", {0, 11}},
        TinyCase{"no_merge_after", "abd", {6, 3}},
        TinyCase{"byte_without_merge", "e", {4}},
        TinyCase{"bytes_without_merges", "ee", {4, 4}},
        TinyCase{"empty", "", {}},
        // Pieces do not merge across: "ab" and " ab" are two pieces.
        TinyCase{"pieces_apart", "ab ab", {6, 5, 6}},
        TinyCase{"special_between", "ab<|endoftext|>abc", {6, 12, 8}},
        TinyCase{"special_after_space", "ab <|endoftext|>", {6, 5, 12}},
        TinyCase{"special_twice", "<|endoftext|><|endoftext|>", {12, 12}},
        TinyCase{"special_inside_word", "a<|endoftext|>b", {0, 12, 1}}),
    [](const auto& info) { return info.param.name; });

// TEST_F borrows the fixture only for tiny(); no parameter is set here, so GetParam() must not be
// called.
TEST_F(TinyBpe, RefusesIdsPastTheVocabulary) {
    EXPECT_EQ(tiny().vocab_size(), 13);
    EXPECT_EQ(tiny().max_id(), 12);
    EXPECT_TRUE(tiny().is_known_id(12));
    EXPECT_FALSE(tiny().is_known_id(13));
    EXPECT_FALSE(tiny().is_known_id(-1));
    // The bad id stands last in each list, which is why ids.back() is the one the message must
    // name. 1LL << 40 has 32 zero low bits: narrowed to 32 bits it would turn into 0, the valid id
    // of a.
    for (const Ids& ids : {Ids{0, 13}, Ids{-1}, Ids{1LL << 40}}) {
        try {
            tiny().decode(ids);
            FAIL() << "decoded an id past the vocabulary";
        } catch (const TokenizerError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("Token id " + std::to_string(ids.back())), std::string::npos) << message;
            EXPECT_NE(message.find("bpe_tiny/vocab.json"), std::string::npos) << message;
            EXPECT_NE(message.find("from 0 to 12"), std::string::npos) << message;
        }
    }
    EXPECT_THROW(tiny().id_to_token(13), TokenizerError);
    EXPECT_THROW(tiny().token_bytes(-5), TokenizerError);
    EXPECT_THROW(tiny().check_ids({3, 99}), TokenizerError);
    EXPECT_NO_THROW(tiny().check_ids({3, 12}));
}

TEST_F(TinyBpe, RefusesTextItCannotSpell) {
    try {
        // a and b have tokens, z (0x7A) has none. Unlike GPT-2's, this vocabulary does not cover
        // every byte, so encoding can fail.
        tiny().encode("abz");
        FAIL() << "encoded a byte the vocabulary lacks";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("no token for the byte 0x7A"), std::string::npos) << e.what();
    }
    // The start of a special token is ordinary text: '<' has no token here.
    EXPECT_THROW(tiny().encode("<|endoftext|"), TokenizerError);
    // 0xC3 opens a two-byte character and '(' cannot continue it.
    EXPECT_THROW(tiny().encode("ab\xC3("), TokenizerError);  // not UTF-8
}

// Malformed files are refused with the file's name and what is wrong.
struct BadFilesCase {
    const char* name;
    std::string vocab_json;
    std::string merges_txt;
    // Each fragment must occur somewhere in the message, in any order, so the wording around them
    // is free to change.
    std::vector<std::string> message_parts;
};
void PrintTo(const BadFilesCase& c, std::ostream* os) { *os << c.name; }

class BadBpeFiles : public ::testing::TestWithParam<BadFilesCase> {};

// Loading without an exception reaches FAIL(); an exception of another type is not caught here and
// fails the test as well.
TEST_P(BadBpeFiles, AreRefused) {
    TempDir dir;
    const std::string vocab = dir.write("vocab.json", GetParam().vocab_json);
    const std::string merges = dir.write("merges.txt", GetParam().merges_txt);
    try {
        ByteLevelBpe::from_vocab_and_merges(vocab, merges);
        FAIL() << "loaded";
    } catch (const TokenizerError& e) {
        for (const auto& part : GetParam().message_parts) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what() << "\nlacks: " << part;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadBpeFiles,
    ::testing::Values(
        BadFilesCase{"merge_of_unknown_token", R"({"a": 0, "b": 1, "ab": 2})", "#version: 0.2\na b\nb c\n",
                     {"Merge 2", "'b' with 'c'", "needs the token 'c'"}},
        BadFilesCase{"merge_without_its_join", R"({"a": 0, "b": 1})", "a b\n", {"Merge 1", "needs the token 'ab'"}},
        BadFilesCase{"merge_line_of_three", R"({"a": 0})", "#version: 0.2\na b c\n",
                     {"Line 2", "merges.txt", "'a b c'"}},
        BadFilesCase{"merge_line_of_one", R"({"a": 0})", "a\n", {"Line 1", "merges.txt"}},
        BadFilesCase{"vocab_not_json", "{\"a\": 0,", "", {"vocab.json", "is not valid JSON"}},
        BadFilesCase{"vocab_a_list", R"(["a", "b"])", "", {"vocab.json", "not a JSON object"}},
        BadFilesCase{"vocab_negative_id", R"({"a": -1})", "", {"vocab.json", "'a'", "-1"}},
        BadFilesCase{"vocab_text_id", R"({"a": "0"})", "", {"vocab.json", "'a'"}},
        BadFilesCase{"vocab_id_an_object", R"({"a": 0, "b": {"c": 1}})", "", {"vocab.json", "'b'", R"({"c":1})"}},
        BadFilesCase{"vocab_id_past_the_largest", R"({"a": 16777216})", "", {"vocab.json", "'a'", "16777216"}},
        BadFilesCase{"vocab_id_a_fraction", R"({"a": 1.5})", "", {"vocab.json", "'a'", "1.5"}},
        BadFilesCase{"vocab_trailing_text", R"({"a": 0} x)", "", {"vocab.json", "is not valid JSON"}},
        BadFilesCase{"vocab_and_merges_both_bad", R"({"a": -1})", "a \xFF\n", {"vocab.json", "'a'", "-1"}},
        BadFilesCase{"merges_not_utf8", R"({"a": 0})", "a \xFF\n", {"merges.txt", "not valid UTF-8"}}),
    [](const auto& info) { return info.param.name; });

// A token given twice in vocab.json keeps its last id, as JSON readers
// take an object's repeated key.
TEST(ByteLevelBpe, VocabularyTokenGivenTwiceKeepsItsLastId) {
    TempDir dir;
    const std::string vocab = dir.write("vocab.json", R"({"a": 0, "b": 1, "ab": 2, "a": 3})");
    const std::string merges = dir.write("merges.txt", "#version: 0.2\na b\n");
    const auto t = ByteLevelBpe::from_vocab_and_merges(vocab, merges);
    // The pair a b still joins into 2, whichever id a has; "ba" has no merge and so shows a's own
    // id, 3.
    EXPECT_EQ(t->encode("ab"), (std::vector<int64_t>{2}));
    EXPECT_EQ(t->encode("ba"), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(t->decode({3, 2}), "aab");
    EXPECT_EQ(t->max_id(), 3);
}

TEST(BadBpeFiles, MissingFileIsNamed) {
    TempDir dir;
    // An empty object is valid JSON, so the absent merges file is what gets reported.
    const std::string vocab = dir.write("vocab.json", "{}");
    try {
        ByteLevelBpe::from_vocab_and_merges(vocab, dir / "merges.txt");
        FAIL() << "loaded";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot read the merges file '" + (dir / "merges.txt") + "'"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace plumaris

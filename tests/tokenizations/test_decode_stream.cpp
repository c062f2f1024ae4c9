#include <gtest/gtest.h>

#include <random>

#include "decode_stream.h"
#include "gpt2_fixture.h"
#include "tokenizer_error.h"
#include "unicode_text.h"
#include "utf8_stream.h"

namespace plumaris {
namespace {
using namespace plumaris::testing;
using Ids = std::vector<int64_t>;

const std::string kFFFD = "\xEF\xBF\xBD";

bool is_utf8(const std::string& text) { return find_invalid_utf8(text) == std::string::npos; }

// Bytes and their text, as Python's bytes.decode("utf-8", errors="replace")
// gives it: one U+FFFD for each longest start of a character that cannot go on.
struct RepairCase {
    const char* name;
    std::string bytes;
    std::string text;
};
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class Utf8Repair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(Utf8Repair, ReplacesAsTheStandardSays) { EXPECT_EQ(repair_utf8(GetParam().bytes), GetParam().text); }

// The same text whatever pieces the bytes arrive in.
TEST_P(Utf8Repair, PiecesDoNotMatter) {
    const std::string& bytes = GetParam().bytes;
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        Utf8Stream stream;
        std::string out;
        stream.push(std::string_view(bytes).substr(0, cut), out);
        EXPECT_TRUE(is_utf8(out));
        stream.push(std::string_view(bytes).substr(cut), out);
        stream.finish(out);
        EXPECT_EQ(out, GetParam().text) << "cut at " << cut;
    }
    Utf8Stream stream;
    std::string out;
    for (char b : bytes) stream.push(std::string_view(&b, 1), out);
    stream.finish(out);
    EXPECT_EQ(out, GetParam().text) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8Repair,
    ::testing::Values(RepairCase{"whole_character", "\xE4\xBD\xA0", "你"},
                      RepairCase{"ascii", "plain text", "plain text"},
                      RepairCase{"cut_three_byte", "\xE4\xBD", kFFFD},
                      RepairCase{"cut_before_ascii", "\xE4\xBD" "A", kFFFD + "A"},
                      RepairCase{"cut_emoji", "\xF0\x9F\x98", kFFFD},
                      RepairCase{"cut_emoji_before_ascii", "\xF0\x9F\x98" "A", kFFFD + "A"},
                      RepairCase{"emoji_then_stray", "\xF0\x9F\x98\x80\x80", "😀" + kFFFD},
                      RepairCase{"overlong_two_byte", "\xC0\x80", kFFFD + kFFFD},
                      RepairCase{"overlong_three_byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
                      RepairCase{"overlong_four_byte", "\xF0\x8F\xBF\xBF", kFFFD + kFFFD + kFFFD + kFFFD},
                      RepairCase{"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
                      RepairCase{"past_10ffff", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
                      RepairCase{"stray_continuations", "\x80\x80", kFFFD + kFFFD},
                      RepairCase{"never_a_lead", "\xFF", kFFFD},
                      RepairCase{"lone_lead_at_end", "\xC2", kFFFD},
                      RepairCase{"cut_then_whole", "\xE1\x80\xE1\x80\x80", kFFFD + "\xE1\x80\x80"},
                      RepairCase{"replacement_itself", kFFFD, kFFFD}),
    [](const auto& info) { return info.param.name; });

std::string stream_all(const ByteLevelBpe& tokenizer, const Ids& ids, std::vector<std::string>* pieces = nullptr,
                       int* held = nullptr) {
    DecodeStream stream(tokenizer);
    std::string out;
    for (int64_t id : ids) {
        const std::string piece = stream.push(id);
        if (pieces) pieces->push_back(piece);
        if (held && stream.holding()) ++*held;
        out += piece;
    }
    out += stream.finish();
    return out;
}

// Every fixture text, token by token: only whole characters come out, and
// together they are the text.
class StreamedGpt2Text : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(StreamedGpt2Text, EndsEqualToTheText) {
    std::vector<std::string> pieces;
    EXPECT_EQ(stream_all(gpt2_tokenizer(), GetParam().ids, &pieces), GetParam().text);
    for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_TRUE(is_utf8(pieces[i])) << "piece " << i;
}

INSTANTIATE_TEST_SUITE_P(Texts, StreamedGpt2Text, ::testing::ValuesIn(gpt2_encodings()),
                         [](const auto& info) { return info.param.name; });

// Under GPT-2's vocabulary ideographs and emoji are split inside their
// bytes: the stream holds those tokens back and releases each character
// whole, as soon as its last byte arrives.
TEST(DecodeStream, HoldsTokensThatEndInsideACharacter) {
    for (const char* name : {"chinese", "emoji", "japanese_korean"}) {
        const auto& c = gpt2_encoding(name);
        std::vector<std::string> pieces;
        int held = 0;
        EXPECT_EQ(stream_all(gpt2_tokenizer(), c.ids, &pieces, &held), c.text) << name;
        EXPECT_GT(held, 0) << name << ": no token ends inside a character";
        // Released as early as possible: the text so far is the longest
        // valid UTF-8 start of the tokens' bytes so far.
        std::string bytes, released;
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            bytes += gpt2_tokenizer().token_bytes(c.ids[i]);
            released += pieces[i];
            std::size_t whole = bytes.size();
            while (whole > 0 && !is_utf8(bytes.substr(0, whole))) --whole;
            EXPECT_EQ(released, bytes.substr(0, whole)) << name << " after token " << i;
        }
    }
}

TEST(DecodeStream, IncompleteTailBecomesReplacementCharacter) {
    const ByteLevelBpe& gpt2 = gpt2_tokenizer();
    const Ids robot = gpt2_encoding("emoji_alone").ids;  // 🤖 in three tokens
    ASSERT_EQ(robot.size(), 3u);
    const Ids cut(robot.begin(), robot.end() - 1);
    EXPECT_EQ(gpt2.decode(cut), kFFFD);

    DecodeStream stream(gpt2);
    EXPECT_EQ(stream.push(cut[0]), "");
    EXPECT_EQ(stream.push(cut[1]), "");
    EXPECT_TRUE(stream.holding());
    EXPECT_EQ(stream.finish(), kFFFD);
    EXPECT_FALSE(stream.holding());
    // The stream starts afresh after its end.
    EXPECT_EQ(stream_all(gpt2, robot), "🤖");

    // A cut character followed by more text: U+FFFD where it stood.
    const Ids then_text = {cut[0], cut[1], *gpt2.token_to_id("A")};
    EXPECT_EQ(gpt2.decode(then_text), kFFFD + "A");
    EXPECT_EQ(stream_all(gpt2, then_text), kFFFD + "A");
}

// Any ids at all, whole characters or not: the pieces are valid UTF-8 and
// add up to decode() of all of them.
TEST(DecodeStream, RandomIdsAddUpToDecode) {
    const ByteLevelBpe& gpt2 = gpt2_tokenizer();
    std::mt19937 random(20240101);
    std::uniform_int_distribution<int64_t> any_id(0, gpt2.max_id());
    std::uniform_int_distribution<int64_t> byte_id(0, 255);  // single bytes, most often mid-character
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 300; ++round) {
        Ids ids(length(random));
        for (auto& id : ids) id = round % 2 ? any_id(random) : byte_id(random);
        std::vector<std::string> pieces;
        const std::string streamed = stream_all(gpt2, ids, &pieces);
        ASSERT_EQ(streamed, gpt2.decode(ids)) << "round " << round;
        ASSERT_TRUE(is_utf8(streamed));
        for (const auto& piece : pieces) ASSERT_TRUE(is_utf8(piece)) << "round " << round;
    }
}

TEST(DecodeStream, RefusesUnknownIdAndKeepsItsState) {
    const ByteLevelBpe& gpt2 = gpt2_tokenizer();
    const Ids robot = gpt2_encoding("emoji_alone").ids;
    DecodeStream stream(gpt2);
    EXPECT_EQ(stream.push(robot[0]), "");
    EXPECT_THROW(stream.push(gpt2.max_id() + 1), TokenizerError);
    EXPECT_THROW(stream.push(-1), TokenizerError);
    EXPECT_EQ(stream.push(robot[1]), "");
    EXPECT_EQ(stream.push(robot[2]), "🤖");
}

}  // namespace
}  // namespace plumaris

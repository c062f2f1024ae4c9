/*
 * Checks VocabIndex against small and large vocabularies: lookup of whole words and of "##"
 * continuations, lookup by single character, and the longest piece length. The table cases share
 * one static vocabulary whose entries sit on edge cases, and each case builds its own index from
 * it. The last test generates 50000 tokens and looks each one up again.
 */
#include <gtest/gtest.h>

#include "vocab_index.h"

namespace plumaris {
namespace {

const Vocab& vocab() {
    static const Vocab v = {
        {"[UNK]", 0}, {"好", 1}, {"##好", 2}, {"##", 3}, {"", 4}, {"a", 5}, {"ab", 6}, {"##b", 7},
        {"\U00020000", 8},                        // outside the Basic Multilingual Plane
        {std::string(70, 'x'), 9},                // longer than the length filter's bits
        {"\xff\xfe", 10},                         // not UTF-8: found by its bytes, never by a word
        {"\xc0\x80", 11},                         // an overlong NUL, not the character U+0000
        {"#", 12},
    };
    return v;
}

struct Lookup {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and use
    // only letters, digits and underscores.
    const char* name;
    std::string text;
    bool continuation;
    int64_t id;  // -1: absent
};
// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the struct's raw bytes.
void PrintTo(const Lookup& c, std::ostream* os) { *os << c.name; }

class VocabIndexLookups : public ::testing::TestWithParam<Lookup> {};

TEST_P(VocabIndexLookups, Finds) {
    const VocabIndex index(vocab());
    const auto* entry = index.find(GetParam().text, GetParam().continuation);
    // No token has id -1, so one comparison covers both a wrong entry and a missing one.
    EXPECT_EQ(entry ? entry->id : -1, GetParam().id);
    // A continuation's entry keeps its mark: empty text with the flag set must give "##", id 3.
    if (entry) { EXPECT_EQ(entry->token, (GetParam().continuation ? "##" : "") + GetParam().text); }
    // id() takes no continuation flag, so it is compared for whole tokens only.
    if (!GetParam().continuation) { EXPECT_EQ(index.id(GetParam().text), GetParam().id); }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VocabIndexLookups,
    ::testing::Values(Lookup{"whole", "ab", false, 6}, Lookup{"continuation", "好", true, 2},
                      Lookup{"continuation_found_whole", "##好", false, 2}, Lookup{"mark_alone", "##", false, 3},
                      Lookup{"mark_as_empty_continuation", "", true, 3}, Lookup{"empty_token", "", false, 4},
                      Lookup{"no_such_continuation", "a", true, -1}, Lookup{"prefix_of_a_token", "[UN", false, -1},
                      Lookup{"single_ascii", "a", false, 5}, Lookup{"single_ideograph", "好", false, 1},
                      Lookup{"outside_bmp", "\U00020000", false, 8}, Lookup{"long_token", std::string(70, 'x'), false, 9},
                      Lookup{"long_absent", std::string(69, 'x'), false, -1},
                      Lookup{"invalid_utf8_bytes", "\xff\xfe", false, 10}, Lookup{"overlong_bytes", "\xc0\x80", false, 11},
                      Lookup{"nul_is_not_the_overlong_form", std::string(1, '\0'), false, -1},
                      Lookup{"hash_sign", "#", false, 12}, Lookup{"case_is_exact", "A", false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VocabIndex, CharactersAndLongestPiece) {
    const VocabIndex index(vocab());
    EXPECT_EQ(index.char_id(U'好'), 1);
    EXPECT_EQ(index.char_id(U'a'), 5);
    EXPECT_EQ(index.char_id(0x20000), 8);
    EXPECT_EQ(index.char_id(U'界'), -1);
    EXPECT_EQ(index.char_id(0), -1);  // the overlong "\xc0\x80" is not U+0000
    EXPECT_EQ(index.longest_piece(), 70u);
}

TEST(VocabIndex, EveryTokenOfALargeVocabularyIsFound) {
    Vocab large;
    // Products of distinct i differ, so no emplace is dropped: "##0", "7919", "15838", "##23757"
    // and so on.
    for (int64_t i = 0; i < 50000; ++i) large.emplace((i % 3 == 0 ? "##" : "") + std::to_string(i * 7919), i);
    const VocabIndex index(large);
    for (const auto& [token, id] : large) {
        ASSERT_EQ(index.id(token), id) << token;
        if (token.rfind("##", 0) == 0) { ASSERT_EQ(index.find(token.substr(2), true)->id, id) << token; }
    }
    // "7" begins the stored "7919" but is no multiple of 7919, so a prefix must not match.
    EXPECT_EQ(index.id("7"), -1);
}

}  // namespace
}  // namespace plumaris

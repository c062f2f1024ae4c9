/*
 * Checks which tokenizer load_tokenizer() makes of the files it finds in a folder, and what it
 * says when it can make none. Each row of folder_cases() is written into a temporary folder and
 * loaded, then judged either by kind and ids or by fragments of the error. tokenizer_json() builds
 * its file from the same vocabulary and merges as the two-file layout, so every BPE layout has to
 * give the same ids. The later tests look at the reported file names, GPT-2's full vocabulary and
 * a WordPiece tokenizer used through the common interface.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "byte_level_bpe.h"
#include "fixtures.h"
#include "gpt2_fixture.h"
#include "load_tokenizer.h"
#include "tokenization_bert.h"
#include "tokenizer_error.h"

namespace plumaris {
namespace {
using namespace plumaris::testing;
using nlohmann::json;
using Ids = std::vector<int64_t>;

// A token's id is its line, counted from 0: [PAD] is 0, ab 5, ##c 6 and 你 7. The tests spell these
// ids out, so new tokens belong at the end, and even then the vocabulary's size changes.
const std::string kWordPieceVocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nab\n##c\n你\n";

json tiny_vocab() { return json::parse(read_file(fixture("bpe_tiny/vocab.json"))); }
std::string tiny_merges() { return read_file(fixture("bpe_tiny/merges.txt")); }

// A tokenizer.json as the hub's GPT-2 repositories have it, merges written
// "a b" or as pairs.
std::string tokenizer_json(const json& vocab, const std::string& merges_txt, bool pairs, json pre_tokenizer = nullptr) {
    json merges = json::array();
    std::istringstream lines(merges_txt);
    for (std::string line; std::getline(lines, line);) {
        // Only the header and blank lines are dropped, so a merge's index in the array is its
        // rank. The test is for the whole prefix "#version"; a merge whose first token merely
        // begins with '#' is kept.
        if (line.empty() || line.rfind("#version", 0) == 0) continue;
        const auto space = line.find(' ');
        // "Ġ a" stays one string or becomes ["Ġ","a"]. Splitting at the first space is enough
        // because a space inside a token is spelt Ġ.
        merges.push_back(pairs ? json::array({line.substr(0, space), line.substr(space + 1)}) : json(line));
    }
    // Null means the caller did not choose: GPT-2's own setting is filled in. The refusal cases
    // pass another one.
    if (pre_tokenizer.is_null()) pre_tokenizer = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
    // The special token's id is read from the vocabulary, so this serves both the tiny one (12)
    // and GPT-2's (50256); at() throws if the token is absent. The model carries no "type", so the
    // loader has to accept BPE without being told.
    return json{{"version", "1.0"},
                {"added_tokens", json::array({{{"id", vocab.at("<|endoftext|>")},
                                               {"content", "<|endoftext|>"},
                                               {"special", true}}})},
                {"normalizer", nullptr},
                {"pre_tokenizer", pre_tokenizer},
                {"decoder", {{"type", "ByteLevel"}}},
                {"model", {{"dropout", nullptr},
                           {"unk_token", nullptr},
                           {"continuing_subword_prefix", ""},
                           {"end_of_word_suffix", ""},
                           {"vocab", vocab},
                           {"merges", merges}}}}
        .dump();
}

struct FolderCase {
    const char* name;
    std::map<std::string, std::string> files;
    // Decides which of the next two fields counts: the ids when a kind is given, the message parts
    // when it is absent.
    std::optional<TokenizerKind> kind;  // absent: refused
    Ids ids_of_abc_ab;                  // encode("abc ab") of what loads
    std::vector<std::string> message_parts;
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

std::vector<FolderCase> folder_cases() {
    const std::string vocab = tiny_vocab().dump();
    const std::string merges = tiny_merges();
    // In "abc", b c (rank 0) and then a bc (rank 4) give 8. In " ab", a b (rank 1) goes before Ġ a
    // (rank 2), which leaves Ġ and ab: 5, 6.
    const Ids bpe_ids = {8, 5, 6};        // "abc", "Ġ", "ab"
    // WordPiece drops the space and marks the continuation, so the same text gives other ids and a
    // wrong choice of tokenizer shows.
    const Ids wordpiece_ids = {5, 6, 5};  // "ab", "##c", "ab"
    // Its vocabulary lacks ##c, so beside a vocab.txt the expected ids can only come from
    // vocab.txt.
    const json wordpiece_json = {{"model", {{"type", "WordPiece"}, {"vocab", {{"ab", 5}}}}}};
    const auto kBpe = TokenizerKind::ByteLevelBpe;
    const auto kWordPiece = TokenizerKind::WordPiece;
    // A vocab.json without its merges.txt, or a tokenizer.json of WordPiece, is passed over when
    // vocab.txt is there and explained when it is not. A BPE tokenizer.json with an unsupported
    // pre-tokenizer is an error about that file, not a folder without a tokenizer.
    return {
        {"wordpiece_vocab_txt", {{"vocab.txt", kWordPieceVocab}}, kWordPiece, wordpiece_ids, {}},
        {"vocab_json_and_merges", {{"vocab.json", vocab}, {"merges.txt", merges}}, kBpe, bpe_ids, {}},
        {"tokenizer_json_string_merges", {{"tokenizer.json", tokenizer_json(tiny_vocab(), merges, false)}}, kBpe,
         bpe_ids, {}},
        {"tokenizer_json_pair_merges", {{"tokenizer.json", tokenizer_json(tiny_vocab(), merges, true)}}, kBpe,
         bpe_ids, {}},
        // A hub repository of GPT-2 holds all three files.
        {"all_bpe_files",
         {{"vocab.json", vocab}, {"merges.txt", merges}, {"tokenizer.json", tokenizer_json(tiny_vocab(), merges, true)}},
         kBpe, bpe_ids, {}},
        // A BERT repository's tokenizer.json is WordPiece: vocab.txt serves.
        {"wordpiece_tokenizer_json_beside_vocab_txt",
         {{"tokenizer.json", wordpiece_json.dump()}, {"vocab.txt", kWordPieceVocab}}, kWordPiece, wordpiece_ids, {}},
        {"vocab_json_alone_beside_vocab_txt", {{"vocab.json", vocab}, {"vocab.txt", kWordPieceVocab}}, kWordPiece,
         wordpiece_ids, {}},
        {"empty_folder", {{"config.json", "{}"}}, std::nullopt, {},
         {"has no tokenizer", "vocab.json with merges.txt", "tokenizer.json", "vocab.txt"}},
        {"vocab_json_alone", {{"vocab.json", vocab}}, std::nullopt, {}, {"has no tokenizer", "no merges.txt"}},
        {"merges_alone", {{"merges.txt", merges}}, std::nullopt, {}, {"has no tokenizer", "no vocab.json"}},
        {"wordpiece_tokenizer_json_alone", {{"tokenizer.json", wordpiece_json.dump()}}, std::nullopt, {},
         {"has no tokenizer", "describes a WordPiece model", "vocab.txt"}},
        {"other_pre_tokenizer",
         {{"tokenizer.json", tokenizer_json(tiny_vocab(), merges, false, {{"type", "Metaspace"}})}}, std::nullopt, {},
         {"tokenizer.json", "cannot read right", "Metaspace"}},
        {"prefix_space", {{"tokenizer.json", tokenizer_json(tiny_vocab(), merges, false,
                                                           {{"type", "ByteLevel"}, {"add_prefix_space", true}})}},
         std::nullopt, {}, {"tokenizer.json", "prefix space"}},
        {"tokenizer_json_not_json", {{"tokenizer.json", "{\"model\": "}}, std::nullopt, {},
         {"tokenizer.json", "not valid JSON"}},
    };
}

class LoadTokenizer : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LoadTokenizer, ChoosesByTheFiles) {
    TempDir dir;
    // The folder holds these files and no others, so the choice depends on the row alone.
    for (const auto& [name, bytes] : GetParam().files) dir.write(name, bytes);
    if (GetParam().kind) {
        const auto tokenizer = load_tokenizer(dir.path());
        EXPECT_EQ(tokenizer->kind(), *GetParam().kind);
        EXPECT_EQ(tokenizer->encode("abc ab"), GetParam().ids_of_abc_ab);
        return;
    }
    try {
        load_tokenizer(dir.path());
        FAIL() << "loaded a tokenizer";
    } catch (const TokenizerError& e) {
        for (const auto& part : GetParam().message_parts) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what() << "\nlacks: " << part;
        }
        // Only this message is about the folder as a whole and must quote its path; the other
        // refusals name the file at fault.
        if (std::string(e.what()).find("has no tokenizer") != std::string::npos) {
            EXPECT_NE(std::string(e.what()).find("'" + dir.path() + "'"), std::string::npos) << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, LoadTokenizer, ::testing::ValuesIn(folder_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LoadTokenizer, MissingFolderIsNamed) {
    TempDir dir;
    try {
        // A path that does not exist gets a message of its own, distinct from a folder that exists
        // but holds no tokenizer.
        load_tokenizer(dir / "absent");
        FAIL() << "loaded a tokenizer";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("'" + (dir / "absent") + "' does not exist"), std::string::npos)
            << e.what();
    }
}

// The files each kind says it came from, for messages and for copying a model.
TEST(LoadTokenizer, NamesItsFiles) {
    TempDir dir;
    dir.write("vocab.json", tiny_vocab().dump());
    dir.write("merges.txt", tiny_merges());
    // The order matters in both checks: vocab.json first, then merges.txt.
    EXPECT_EQ(load_tokenizer(dir.path())->files(), (std::vector<std::string>{dir / "vocab.json", dir / "merges.txt"}));
    EXPECT_EQ(load_tokenizer(dir.path())->source(), "'" + (dir / "vocab.json") + "' and '" + (dir / "merges.txt") + "'");
    // A second folder, because the BPE files in the first would compete with vocab.txt.
    TempDir other;
    other.write("vocab.txt", kWordPieceVocab);
    EXPECT_EQ(load_tokenizer(other.path())->files(), (std::vector<std::string>{other / "vocab.txt"}));
}

// GPT-2's tokenizer.json (pairs, as newer files write merges) gives the
// reference's ids, as vocab.json with merges.txt does.
TEST(LoadTokenizer, Gpt2TokenizerJsonEncodesAsTheReference) {
    TempDir dir;
    const json vocab = json::parse(read_file(gpt2_fixture("vocab.json")));
    // No vocab.json or merges.txt is written beside it, so the ids below must come from this file.
    dir.write("tokenizer.json", tokenizer_json(vocab, read_file(gpt2_fixture("merges.txt")), true));
    const auto tokenizer = load_tokenizer(dir.path());
    // <|endoftext|> appears both in the vocabulary and among the added tokens, yet counts once.
    EXPECT_EQ(tokenizer->vocab_size(), 50257);
    EXPECT_EQ(tokenizer->end_of_text_id(), 50256);
    for (const auto& c : gpt2_encodings()) {
        EXPECT_EQ(tokenizer->encode(c.text), c.ids) << c.name;
        EXPECT_EQ(tokenizer->decode(c.ids), c.text) << c.name;
    }
}

// WordPiece through the interface gives what BertTokenizer's own methods give.
TEST(LoadTokenizer, WordPieceThroughTheInterface) {
    TempDir dir;
    dir.write("vocab.txt", kWordPieceVocab);
    const auto tokenizer = load_tokenizer(dir.path());
    // Looks at the concrete class as well as kind(), and stops the test if another one was loaded.
    ASSERT_NE(dynamic_cast<const BertTokenizer*>(tokenizer.get()), nullptr);
    EXPECT_EQ(tokenizer->kind(), TokenizerKind::WordPiece);
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(tokenizer_kind_name(tokenizer->kind()), "WordPiece");
    // The text is lower-cased, then abc splits into ab and ##c; x is not in the vocabulary and
    // becomes [UNK].
    EXPECT_EQ(tokenizer->tokenize("ABC 你 x"), (std::vector<std::string>{"ab", "##c", "你", "[UNK]"}));
    EXPECT_EQ(tokenizer->encode("ABC 你 x"), (Ids{5, 6, 7, 1}));
    // ##c is joined to ab without its marks, and 99, past the vocabulary, reads as [UNK]. The
    // byte-level tokenizer throws for such an id; here only check_ids() does, as the last line
    // shows.
    EXPECT_EQ(tokenizer->decode(Ids{5, 6, 7, 1, 99}), "abc 你 [UNK] [UNK]");
    EXPECT_EQ(tokenizer->vocab_size(), 8);
    EXPECT_EQ(tokenizer->max_id(), 7);
    EXPECT_TRUE(tokenizer->is_known_id(7));
    EXPECT_FALSE(tokenizer->is_known_id(8));
    EXPECT_EQ(tokenizer->unknown_id(), 1);
    EXPECT_EQ(tokenizer->end_of_text_id(), std::nullopt);
    // The comparison is by position, so this order is part of what is checked; it is not
    // ascending.
    EXPECT_EQ(tokenizer->special_ids(), (Ids{1, 3, 0, 2, 4}));  // [UNK] [SEP] [PAD] [CLS] [MASK]
    EXPECT_EQ(tokenizer->token_to_id("##c"), 6);
    // Lookup takes whole vocabulary entries and does not split: abc encodes to two tokens but is
    // not one itself.
    EXPECT_EQ(tokenizer->token_to_id("abc"), std::nullopt);
    EXPECT_EQ(tokenizer->id_to_token(99), "[UNK]");
    EXPECT_THROW(tokenizer->check_ids({8}), TokenizerError);
}

}  // namespace
}  // namespace plumaris

/*
 * Checks how token ids turn back into text, both while a sample is still growing and once it is
 * finished. The GPT-2 tokenizer encodes a text, the tests decode ever longer runs of its ids, and
 * the result is compared with the original bytes. A last test compares the special ids that a
 * byte-level and a WordPiece tokenizer report.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "byte_level_bpe.h"
#include "fixtures.h"
#include "load_tokenizer.h"
#include "token_text.h"
#include "tokenization_bert.h"
#include "unicode_text.h"

namespace plumaris {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Loaded on the first call and kept until the program ends, so the tests share one tokenizer.
const Tokenizer& gpt2() {
    static const std::unique_ptr<Tokenizer> t = load_tokenizer(testing::fixture("gpt2_tokenizer"));
    return *t;
}

struct GrowingCase {
    const char* name;
    std::string text;
};
void PrintTo(const GrowingCase& c, std::ostream* os) { *os << c.name; }

class GrowingText : public ::testing::TestWithParam<GrowingCase> {};

// Token by token the text grows by whole characters only, and at the end
// it is the text encoded, byte for byte.
TEST_P(GrowingText, GrowsByWholeCharactersToTheExactText) {
    const std::vector<int64_t> ids = gpt2().encode(GetParam().text);
    std::string before;
    for (std::size_t n = 1; n <= ids.size(); ++n) {
        // Each round decodes the first n ids from the start, so the text shown after n tokens
        // depends on those ids alone.
        const std::vector<int64_t> part(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string grown = growing_sample_text(gpt2(), part);
        EXPECT_EQ(find_invalid_utf8(grown), std::string::npos) << n;
        EXPECT_EQ(grown.find(kReplacement), std::string::npos) << n;
        // The last text must be a prefix of this one, and this one a prefix of the whole text, so
        // characters already shown are never taken back or altered.
        EXPECT_EQ(grown.compare(0, before.size(), before), 0) << n << ": " << grown;
        EXPECT_EQ(GetParam().text.compare(0, grown.size(), grown), 0) << n << ": " << grown;
        before = grown;
    }
    EXPECT_EQ(before, GetParam().text);
    EXPECT_EQ(sample_text(gpt2(), ids), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Bpe, GrowingText,
                         ::testing::Values(GrowingCase{"english", " The river had frozen early."},
                                           GrowingCase{"chinese", "第一章 雨夜，那天晚上雨下得很大。"},
                                           GrowingCase{"emoji", "ok 🙂🙂 done"},
                                           GrowingCase{"spaces_and_lines", "a  \n\n   b\t"}));

// A sample that stops inside a character: held back while more may come,
// U+FFFD once it is finished.
TEST(SampleText, ACharacterLeftIncompleteReadsAsReplacement) {
    const std::vector<int64_t> ids = gpt2().encode("雨");
    // With a single token there would be no half character to decode, so the checks below rest on
    // this.
    ASSERT_GT(ids.size(), 1u) << "雨 is expected to take more than one byte-level token";
    const std::vector<int64_t> first = {ids.front()};
    EXPECT_EQ(growing_sample_text(gpt2(), first), "");
    EXPECT_EQ(sample_text(gpt2(), first), kReplacement);
    const std::vector<int64_t> after_a = {gpt2().encode("a").front(), ids.front()};
    EXPECT_EQ(growing_sample_text(gpt2(), after_a), "a");
    EXPECT_EQ(sample_text(gpt2(), after_a), "a" + kReplacement);
}

TEST(DocumentStart, EachKindHasItsOwn) {
    EXPECT_EQ(document_start_id(gpt2()), gpt2().end_of_text_id());
    // GPT-2 answers -1 here, whereas WordPiece names a real token below.
    EXPECT_EQ(never_drawn_id(gpt2()), -1);
    const BertTokenizer wordpiece(testing::fixture("models/tiny/vocab.txt"));
    EXPECT_EQ(document_start_id(wordpiece), wordpiece.token_to_id("[CLS]"));
    EXPECT_EQ(never_drawn_id(wordpiece), wordpiece.convert_tokens_to_ids("[UNK]"));
}

}  // namespace
}  // namespace plumaris

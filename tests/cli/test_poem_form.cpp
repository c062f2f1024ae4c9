#include <gtest/gtest.h>

#include "poem_form.h"

namespace plumaris::cli {
namespace {

TEST(RhymeGroup, SyllablesByTheirFinals) {
    for (const auto& [syllable, group] : std::vector<std::pair<std::string, std::string>>{
             {"hua", "a"},    {"jia", "a"},   {"bo", "o"},    {"guo", "o"},   {"he", "o"},    {"xie", "ie"},
             {"ye", "ie"},    {"yue", "ie"},  {"jue", "ie"},  {"lve", "ie"},  {"shi", "i"},   {"qi", "i"},
             {"yu", "i"},     {"ju", "i"},    {"lv", "i"},    {"er", "i"},    {"gu", "u"},    {"wu", "u"},
             {"lai", "ai"},   {"huai", "ai"}, {"fei", "ei"},  {"gui", "ei"},  {"wei", "ei"},  {"tiao", "ao"},
             {"lou", "ou"},   {"qiu", "ou"},  {"you", "ou"},  {"qian", "an"}, {"yuan", "an"}, {"chuan", "an"},
             {"chen", "en"},  {"xin", "en"},  {"chun", "en"}, {"yun", "en"},  {"jun", "en"},  {"yang", "ang"},
             {"guang", "ang"}, {"dong", "eng"}, {"ting", "eng"}, {"xiong", "eng"}, {"feng", "eng"},
             {"", ""},        {"xyz", ""},    {"zh", ""}}) {
        EXPECT_EQ(rhyme_group_of_syllable(syllable), group) << syllable;
    }
}

TEST(RhymeTable, HanCharactersByTheirReading) {
    const RhymeTable table;
    EXPECT_EQ(table.group(U'光'), "ang");
    EXPECT_EQ(table.group(U'霜'), "ang");
    EXPECT_EQ(table.group(U'乡'), "ang");
    EXPECT_EQ(table.group(U'月'), "ie");
    EXPECT_EQ(table.group(U'山'), "an");
    EXPECT_EQ(table.group(U'a'), "");
    EXPECT_EQ(table.group(U'。'), "");
}

TEST(PoemForm, LinesTitlesAndRhymes) {
    const RhymeTable rhymes;
    PoemForm form;
    // 静夜思: four lines of five, even lines ending in 霜 and 乡 (one group).
    measure_poem_form("《静夜思》\n作者：李白\n床前明月光，疑是地上霜。\n举头望明月，低头思故乡。\n\n"
                      // A second poem: lines of 4 and 6; even lines 天 (an) and 风 (eng) do not rhyme.
                      "《杂》\n一二三四，一二三四五六。\n春眠不觉，春眠不觉晓风。\n\n"
                      // A third with a single even line is not judged for rhyme; its cut-off tail is not a line.
                      "《短》\n白日依山尽，黄河入海流。\n欲穷千里",
                      rhymes, form);
    EXPECT_EQ(form.lines, 4 + 4 + 2);
    EXPECT_EQ(form.regular_lines, 4 + 0 + 2);
    EXPECT_EQ(form.poems, 2);
    EXPECT_EQ(form.rhyming_poems, 1);
}

TEST(PoemForm, UnknownTokensCountAsOneCharacterAndAccumulate) {
    const RhymeTable rhymes;
    PoemForm form;
    measure_poem_form("春风[UNK]绿江南岸，明月何时照我还。\n", rhymes, form);
    measure_poem_form("七个字的一句诗。结尾", rhymes, form);
    EXPECT_EQ(form.lines, 3);
    EXPECT_EQ(form.regular_lines, 3);  // 春风□绿江 counts five
    EXPECT_EQ(form.poems, 0);
}

}  // namespace
}  // namespace plumaris::cli

// How well generated poems keep the classical form: the share of lines
// (the stretches between punctuation marks) of five or seven characters,
// and the share of poems whose even lines end in one rhyme group.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace plumaris::cli {

struct PoemForm {
    int lines = 0;          // complete lines of poem bodies
    int regular_lines = 0;  // of which five or seven characters long
    int poems = 0;          // poems with at least two complete even lines
    int rhyming_poems = 0;  // of which all even lines end in one rhyme group
};

// The rhyme group (one of the thirteen of modern Mandarin verse, named by
// its typical final: "a", "o", "ie", "i", "u", "ai", "ei", "ao", "ou", "an",
// "en", "ang", "eng") of a toneless pinyin syllable, "v" standing for ü;
// empty when it is not a syllable.
std::string rhyme_group_of_syllable(const std::string& syllable);

class RhymeTable {
public:
    RhymeTable();  // throws when the character database lacks the Han-Latin transliteration
    ~RhymeTable();
    // The rhyme group of a Han character's (first) Mandarin reading; empty for
    // anything else.
    std::string group(char32_t c) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Adds the form of one generated text to `form`. Documents are separated by
// empty lines; title lines (《...》) and author lines (作者：...) are not
// poem lines; the text's last stretch, cut off by the length, is not counted.
void measure_poem_form(const std::string& text, const RhymeTable& rhymes, PoemForm& form);

}  // namespace plumaris::cli

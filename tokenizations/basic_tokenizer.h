// First tokenizer stage: clean the text, isolate CJK ideographs and digits,
// split at white space, fold case and accents, split punctuation off.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace plumaris {

// The basic tokens of one text without a string for each: every token is a
// span of code points of `text`, which holds the cleaned text followed by
// the tokens that case folding changed.
struct BasicTokens {
    struct Span {
        std::size_t begin;
        std::size_t size;
    };
    std::u32string text;
    std::vector<Span> spans;

    std::size_t size() const { return spans.size(); }
    std::u32string_view operator[](std::size_t i) const { return {text.data() + spans[i].begin, spans[i].size}; }
};

class BasicTokenizer {
public:
    BasicTokenizer(bool do_lower_case = true, const std::vector<std::string>& never_split = {},
                   bool tokenize_chinese_chars = true);

    // Basic tokens of a UTF-8 text; `never_split` adds to the field for this call.
    std::vector<std::string> tokenize(const std::string& text, const std::vector<std::string>& never_split = {}) const;
    std::vector<std::u32string> tokenize(const std::u32string& text,
                                         const std::unordered_set<std::u32string>& never_split = {}) const;
    // The same with the whole never-split list given (the field is not added),
    // written into `out`.
    void tokenize_keeping(const std::u32string& text, const std::unordered_set<std::u32string>& keep,
                          BasicTokens& out) const;

    std::u32string _clean_text(const std::u32string& text) const;
    std::u32string _tokenize_chinese_chars(const std::u32string& text) const;
    bool _is_chinese_char(char32_t cp) const;
    std::u32string _run_strip_accents(const std::u32string& text) const;
    std::vector<std::u32string> _run_split_on_punc(const std::u32string& text,
                                                   const std::unordered_set<std::u32string>& never_split) const;

    bool do_lower_case;
    std::unordered_set<std::u32string> never_split;
    bool tokenize_chinese_chars;

private:
    std::u32string _lower(const std::u32string& token) const;
};

}  // namespace plumaris

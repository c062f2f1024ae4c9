// What every tokenizer offers over its own three steps (_tokenize and the two
// single conversions): the special tokens, tokenize and the list conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plumaris {

struct SpecialTokens {
    std::string unk_token = "[UNK]";
    std::string sep_token = "[SEP]";
    std::string pad_token = "[PAD]";
    std::string cls_token = "[CLS]";
    std::string mask_token = "[MASK]";
};

class TokenizerBase {
public:
    explicit TokenizerBase(SpecialTokens special);
    virtual ~TokenizerBase() = default;

    std::vector<std::string> all_special_tokens() const;
    const SpecialTokens& special_tokens() const { return special_; }

    // Tokens of a UTF-8 text, in text order. Throws TokenizerError on invalid UTF-8.
    std::vector<std::string> tokenize(const std::string& text) const;
    std::vector<int64_t> convert_tokens_to_ids(const std::vector<std::string>& tokens) const;
    int64_t convert_tokens_to_ids(const std::string& token) const;
    std::vector<std::string> convert_ids_to_tokens(const std::vector<int64_t>& ids) const;

protected:
    virtual std::vector<std::string> _tokenize(const std::u32string& text) const = 0;
    virtual int64_t _convert_token_to_id(const std::string& token) const = 0;
    virtual std::string _convert_id_to_token(int64_t index) const = 0;

    SpecialTokens special_;
};

}  // namespace plumaris

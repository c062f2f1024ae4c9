/*
 * Turns text into tokens and tokens into ids and back, leaving the splitting and the single
 * lookups to the virtual steps of the derived class. Text is decoded to code points before
 * _tokenize sees it, so invalid UTF-8 throws first. The list conversions go element by element:
 * result k belongs to input k, and nothing is dropped.
 */
#include "tokenizer_base.h"

#include "unicode_text.h"

namespace plumaris {

TokenizerBase::TokenizerBase(SpecialTokens special) : special_(std::move(special)) {}

std::vector<std::string> TokenizerBase::all_special_tokens() const {
    return {special_.unk_token, special_.sep_token, special_.pad_token, special_.cls_token, special_.mask_token};
}

std::vector<std::string> TokenizerBase::tokenize(const std::string& text) const {
    return _tokenize(utf8_to_u32(text, "Text to tokenize"));
}

std::vector<int64_t> TokenizerBase::convert_tokens_to_ids(const std::vector<std::string>& tokens) const {
    std::vector<int64_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) ids.push_back(_convert_token_to_id(token));
    return ids;
}

int64_t TokenizerBase::convert_tokens_to_ids(const std::string& token) const { return _convert_token_to_id(token); }

std::vector<std::string> TokenizerBase::convert_ids_to_tokens(const std::vector<int64_t>& ids) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (int64_t id : ids) tokens.push_back(_convert_id_to_token(id));
    return tokens;
}

}  // namespace plumaris

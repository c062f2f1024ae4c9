// GPT-2's byte-level BPE: the text is cut into pieces by GPT-2's pattern,
// each piece's UTF-8 bytes become one token each, and adjacent tokens merge
// by rank until no listed merge is left. Special tokens ("<|endoftext|>")
// are matched whole first. Decoding joins the tokens' bytes, so it gives the
// encoded text back byte for byte.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bpe_files.h"
#include "bpe_merges.h"
#include "tokenizer.h"

namespace plumaris {

class ByteLevelBpe : public Tokenizer {
public:
    // Throws TokenizerError when a merge needs a token the vocabulary lacks.
    explicit ByteLevelBpe(BpeDefinition definition);
    ByteLevelBpe(const ByteLevelBpe&) = delete;
    ByteLevelBpe& operator=(const ByteLevelBpe&) = delete;

    static std::unique_ptr<ByteLevelBpe> from_vocab_and_merges(const std::string& vocab_json,
                                                               const std::string& merges_txt);
    // Throws TokenizerError when the file is not a byte-level BPE.
    static std::unique_ptr<ByteLevelBpe> from_tokenizer_json(const std::string& path);

    TokenizerKind kind() const override { return TokenizerKind::ByteLevelBpe; }
    // Safe to call from several threads at once.
    std::vector<int64_t> encode(const std::string& text) const override;
    std::vector<std::string> tokenize(const std::string& text) const override;
    std::string decode(const std::vector<int64_t>& ids) const override;
    std::string id_to_token(int64_t id) const override;
    std::optional<int64_t> token_to_id(const std::string& token) const override;
    int64_t vocab_size() const override { return known_ids_; }
    int64_t max_id() const override { return static_cast<int64_t>(spellings_.size()) - 1; }
    bool is_known_id(int64_t id) const override {
        return id >= 0 && id < static_cast<int64_t>(known_.size()) && known_[static_cast<std::size_t>(id)];
    }
    std::optional<int64_t> end_of_text_id() const override { return end_of_text_; }
    std::optional<int64_t> unknown_id() const override { return std::nullopt; }
    std::vector<int64_t> special_ids() const override;
    std::vector<std::string> files() const override { return files_; }

    // The bytes token `id` stands for; throws TokenizerError for an unknown id.
    const std::string& token_bytes(int64_t id) const;
    // The merges, by rank.
    const BpeMerges& merges() const { return merges_; }

private:
    // Appends the ids of one piece of text (no special token in it).
    void encode_piece(std::string_view piece, std::vector<int64_t>& ids) const;
    void merge_piece(std::string_view piece, std::vector<int32_t>& symbols) const;
    // Appends the ids of text that holds no special token.
    void encode_ordinary(std::string_view text, std::vector<int64_t>& ids) const;

    Vocab vocab_;
    BpeMerges merges_;
    std::vector<std::pair<std::string, int64_t>> special_tokens_;  // longest first
    std::vector<std::string> files_;
    std::vector<std::string> spellings_;  // by id: the vocabulary's spelling
    std::vector<std::string> bytes_;      // by id: the bytes it stands for
    std::vector<bool> known_;             // by id: some token has it
    int64_t known_ids_ = 0;
    std::array<int32_t, 256> byte_ids_{};  // the token of each single byte, -1 when none
    std::optional<int64_t> end_of_text_;

    // Pieces seen before and their tokens: the words of a text recur.
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<std::string, std::vector<int32_t>> cache_;
};

}  // namespace plumaris

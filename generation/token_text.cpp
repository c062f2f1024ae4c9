/*
 * Turns token ids into text along one of two paths, picked by the tokenizer's kind: WordPiece ids
 * become token strings for assemble_text, byte-level ids run through a DecodeStream. Finished and
 * growing text differ only in whether that stream is flushed at the end, so a WordPiece tokenizer
 * gives the same text for both. The remaining functions look up special ids.
 */
#include "token_text.h"

#include "byte_level_bpe.h"
#include "decode_stream.h"
#include "text_assembly.h"
#include "tokenization_bert.h"

namespace plumaris {

namespace {

// The stream starts empty on each call, so `ids` must be the whole sample, not just its newest
// tokens.
std::string byte_text(const ByteLevelBpe& bpe, const std::vector<int64_t>& ids, bool finished) {
    DecodeStream stream(bpe);
    std::string text;
    for (const int64_t id : ids) text += stream.push(id);
    if (finished) text += stream.finish();
    return text;
}

// Each kind has one implementation: WordPiece is BertTokenizer, byte-level
// BPE is ByteLevelBpe.
std::string text_of(const Tokenizer& tokenizer, const std::vector<int64_t>& ids, bool finished) {
    if (tokenizer.kind() == TokenizerKind::WordPiece) {
        return assemble_text(static_cast<const BertTokenizer&>(tokenizer).convert_ids_to_tokens(ids));
    }
    return byte_text(static_cast<const ByteLevelBpe&>(tokenizer), ids, finished);
}

}  // namespace

std::string sample_text(const Tokenizer& tokenizer, const std::vector<int64_t>& ids) {
    return text_of(tokenizer, ids, true);
}

std::string growing_sample_text(const Tokenizer& tokenizer, const std::vector<int64_t>& ids) {
    return text_of(tokenizer, ids, false);
}

std::optional<int64_t> document_start_id(const Tokenizer& tokenizer) {
    if (tokenizer.kind() == TokenizerKind::WordPiece) {
        return tokenizer.token_to_id(static_cast<const BertTokenizer&>(tokenizer).special_tokens().cls_token);
    }
    return tokenizer.end_of_text_id();
}

int64_t never_drawn_id(const Tokenizer& tokenizer) { return tokenizer.unknown_id().value_or(-1); }

}  // namespace plumaris

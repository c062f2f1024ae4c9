// What a run reads as text: the ids of a sample turned into the text a
// writer sees, whichever tokenizer the model has. WordPiece samples are
// joined by assemble_text's rules; byte-level BPE samples are the bytes of
// their tokens, exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plumaris {

class Tokenizer;

// The finished text of `ids`. A byte-level sample that ends inside a UTF-8
// character ends with U+FFFD.
std::string sample_text(const Tokenizer& tokenizer, const std::vector<int64_t>& ids);

// The text of `ids` while more may follow: bytes of a character the last
// token leaves incomplete are held back instead of shown as U+FFFD, so the
// text only ever grows by whole characters (live text, stream pieces).
std::string growing_sample_text(const Tokenizer& tokenizer, const std::vector<int64_t>& ids);

// The id a model continues from when a prompt gives no tokens: "[CLS]" for
// WordPiece, "<|endoftext|>" for byte-level BPE; empty when the vocabulary
// lacks it.
std::optional<int64_t> document_start_id(const Tokenizer& tokenizer);

// The id the standard sampler never draws ("[UNK]"), -1 when there is none.
int64_t never_drawn_id(const Tokenizer& tokenizer);

}  // namespace plumaris

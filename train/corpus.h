// A training corpus: UTF-8 documents, their vocabulary, and the token id
// stream the model learns from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plumaris {
class Tokenizer;
}

namespace plumaris::train {

// Documents are separated by a line holding only "%" (the fortune file
// format) or by two or more empty lines. Terminal colour codes are removed.
struct Corpus {
    std::vector<std::vector<std::string>> documents;  // each a list of lines
    std::size_t bytes = 0;
};

// Throws std::runtime_error naming the file when it is missing, empty or not UTF-8.
Corpus read_corpus(const std::vector<std::string>& files);

// The five special tokens; the ASCII letters, digits and signs (letters also
// as "##" pieces, so Latin words can be spelled); then every character
// seen at least min_count times at the start of a basic token, and as a
// "##" piece when seen inside one, most frequent first.
std::vector<std::string> build_vocab(const Corpus& corpus, int min_count);

// The id stream of the corpus, by the tokenizer's kind. WordPiece: every
// document as "[CLS]", its lines' ids with "[SEP]" between lines. Byte-level
// BPE: every document as "<|endoftext|>", then the ids of its lines joined by
// line breaks, which that vocabulary spells (GPT-2 separates documents so).
// Throws std::runtime_error when the vocabulary lacks the separator.
std::vector<int64_t> encode(const Corpus& corpus, const Tokenizer& tokenizer);

}  // namespace plumaris::train

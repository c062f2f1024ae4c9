// A training corpus: UTF-8 documents, their vocabulary, and the token id
// stream the model learns from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plumaris {
class BertTokenizer;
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

// Every document as "[CLS]", its lines' ids with "[SEP]" between lines.
std::vector<int64_t> encode(const Corpus& corpus, const BertTokenizer& tokenizer);

}  // namespace plumaris::train

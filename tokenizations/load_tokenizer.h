// The tokenizer of a model directory, chosen by the files it holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tokenizer.h"

namespace plumaris {

// The tokenizer files of a directory, in the order load_tokenizer looks for
// them: vocab.json, merges.txt, tokenizer.json, vocab.txt.
extern const std::vector<std::string> kTokenizerFileNames;

// In this order: vocab.json with merges.txt, a byte-level BPE; tokenizer.json
// when it describes a BPE, the same kind; vocab.txt, WordPiece
// (BertTokenizer with its default options, as the window builds it). A
// tokenizer.json of another model type gives way to vocab.txt. Throws
// TokenizerError when the directory is missing or holds none of these,
// naming the directory and the files looked for, and when the chosen files
// are malformed.
std::unique_ptr<Tokenizer> load_tokenizer(const std::string& model_dir);

// Whether `model_dir` is a directory holding vocab.json or tokenizer.json,
// files only load_tokenizer reads. A directory without them is a WordPiece
// model's, which callers read as BertTokenizer does (from its vocab.txt,
// with that class's own messages).
bool has_tokenizer_beyond_vocab_txt(const std::string& model_dir);

}  // namespace plumaris

// Turning sampled tokens into the text a writer reads.
#pragma once

#include <string>
#include <vector>

namespace plumaris {

// True when every character is one of the 26 lowercase ASCII letters (and
// for the empty text).
bool is_word(const std::string& word);

// Joins tokens: a space between two lowercase Latin words, "[MASK]" dropped,
// "[CLS]" as two line feeds and "[SEP]" as one, every "##" removed from the
// joined text left to right, white space trimmed at both ends.
std::string assemble_text(std::vector<std::string> tokens);

}  // namespace plumaris

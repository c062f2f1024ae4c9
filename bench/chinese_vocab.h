// A Chinese-style vocabulary for benchmarks: the special tokens, ASCII,
// common punctuation, then CJK ideographs, padded with "##" pieces.
#pragma once

#include <string>
#include <vector>

namespace plumaris::bench {

std::vector<std::string> chinese_vocab(std::size_t size);
void write_lines(const std::string& path, const std::vector<std::string>& lines);

}  // namespace plumaris::bench

/*
 * Builds a vocabulary of exactly the requested size and writes such a list one entry a line, so
 * that an entry's index is also its line's place in the file.
 */
#include "chinese_vocab.h"

#include <fstream>
#include <stdexcept>

#include "unicode_text.h"

namespace plumaris::bench {

std::vector<std::string> chinese_vocab(std::size_t size) {
    std::vector<std::string> lines = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    for (char c = 33; c < 127; ++c) {
        if (!(c >= 'A' && c <= 'Z')) lines.emplace_back(1, c);
    }
    for (const char* p : {"，", "。", "、", "；", "：", "？", "！", "“", "”", "‘", "’", "（", "）", "《", "》", "…", "—"}) {
        lines.emplace_back(p);
    }
    for (char32_t c = 0x4E00; c <= 0x9FFF && lines.size() < size; ++c) lines.push_back(u32_to_utf8(std::u32string(1, c)));
    // At size 21128, the 90 fixed entries and 20992 ideographs leave 46 of these pieces.
    for (char32_t c = 0x4E00; lines.size() < size; ++c) lines.push_back("##" + u32_to_utf8(std::u32string(1, c)));
    // Cuts the fixed entries when size is below 90.
    lines.resize(size);
    return lines;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& line : lines) out << line << '\n';
    if (!out) throw std::runtime_error("Cannot write " + path);
}

}  // namespace plumaris::bench

/*
 * Turns a merges file's text into token pairs, then into a hash table that answers which token two
 * adjacent ids make and at what rank. The position of a pair in the list is its rank, so the
 * parser keeps the file's order and the constructor numbers pairs from 0. Spellings are resolved
 * to ids once, at construction, so later lookups compare integers alone.
 */
#include "bpe_merges.h"

#include <algorithm>
#include <string_view>

#include "tokenizer_error.h"

namespace plumaris {

MergeList parse_merges_txt(const std::string& text, const std::string& what) {
    MergeList merges;
    merges.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || (line_number == 1 && line.substr(0, 8) == "#version")) continue;
        const std::size_t space = line.find(' ');
        // "a b" passes with space at 1; " b", "a ", "ab" and "a b c" each fail one of these tests.
        if (space == 0 || space == std::string::npos || space + 1 == line.size() ||
            line.find(' ', space + 1) != std::string::npos) {
            throw TokenizerError("Line " + std::to_string(line_number) + " of the merges file '" + what +
                                 "' is not two tokens separated by one space: '" + std::string(line) + "'");
        }
        merges.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return merges;
}

BpeMerges::BpeMerges(const MergeList& merges, const Vocab& vocab, const std::string& what) {
    table_.reserve(merges.size());
    const auto id_of = [&](const std::string& token, std::size_t rank) {
        const auto it = vocab.find(token);
        if (it == vocab.end()) {
            throw TokenizerError("Merge " + std::to_string(rank + 1) + " in " + what + " ('" + merges[rank].first +
                                 "' with '" + merges[rank].second + "') needs the token '" + token +
                                 "', which the vocabulary does not have");
        }
        return static_cast<int32_t>(it->second);
    };
    std::string joined;  // one buffer for every merge's join
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const auto& [left, right] = merges[rank];
        const int32_t left_id = id_of(left, rank);
        const int32_t right_id = id_of(right, rank);
        joined.assign(left).append(right);
        const int32_t merged = id_of(joined, rank);
        // emplace leaves an existing entry alone, which is how a repeated pair keeps its lower
        // rank. The repeat still uses up a rank number, so size() can be smaller than the list.
        table_.emplace(key(left_id, right_id), Merge{static_cast<int32_t>(rank), merged});
    }
}

}  // namespace plumaris

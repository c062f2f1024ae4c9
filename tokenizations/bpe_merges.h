// Merge ranks of a byte-level BPE: which two adjacent tokens join, into
// which token, and how early (the lower the rank, the earlier the merge was
// learnt and the sooner it is applied).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vocab.h"

namespace plumaris {

// Two tokens as the vocabulary spells them, in rank order: the first merge has rank 0.
using MergeList = std::vector<std::pair<std::string, std::string>>;

// Reads merges.txt: an optional first line "#version: ..." and then one merge
// a line, two tokens separated by one space; empty lines are skipped, a CR
// before a line feed is dropped. `what` names the file in errors.
MergeList parse_merges_txt(const std::string& text, const std::string& what);

class BpeMerges {
public:
    struct Merge {
        int32_t rank;
        int32_t merged;  // id of the joined token
    };

    // Both tokens of every merge and their join must be in `vocab`, else
    // TokenizerError names `what` (the quoted file) and the merge. A pair listed twice keeps
    // its first (lower) rank.
    BpeMerges(const MergeList& merges, const Vocab& vocab, const std::string& what);

    // The merge of two adjacent tokens, null when they do not merge.
    const Merge* find(int32_t left, int32_t right) const {
        const auto it = table_.find(key(left, right));
        return it == table_.end() ? nullptr : &it->second;
    }
    std::size_t size() const { return table_.size(); }

private:
    static uint64_t key(int32_t left, int32_t right) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
    }
    std::unordered_map<uint64_t, Merge> table_;
};

}  // namespace plumaris

// A lookup index over a vocabulary's tokens, asked by string views. The
// WordPiece search asks for many candidates that are pieces of one word, and
// building a string for each would cost more than the lookup itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vocab.h"

namespace plumaris {

class VocabIndex {
public:
    struct Entry {
        const std::string* token;  // the vocabulary's own string
        int64_t id;
    };

    // Keeps pointers into `vocab`, which must outlive the index.
    explicit VocabIndex(const Vocab& vocab);

    // The entry of "##" + `text` when `continuation`, else of `text`; null when absent.
    const Entry* find(std::string_view text, bool continuation = false) const;
    // The entry of the one-character token `c`; null when absent.
    const Entry* find_char(char32_t c) const;
    // The longest token in code points, a leading "##" not counted: no longer
    // piece of a word can match.
    std::size_t longest_piece() const { return longest_piece_; }

private:
    struct Slot {
        uint64_t hash = 0;
        Entry entry{nullptr, -1};
    };
    std::vector<Slot> slots_;  // open addressing, linear probing, a power of two long
    uint64_t mask_ = 0;
    // Slot of every single-character token of the Basic Multilingual Plane,
    // -1 when absent: most Chinese words are one ideograph.
    std::vector<int32_t> bmp_slots_;
    std::size_t longest_piece_ = 0;

    const Slot* probe(uint64_t hash, std::string_view text, bool continuation) const;
};

}  // namespace plumaris

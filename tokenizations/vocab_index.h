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
        std::string_view token;  // the index's own copy
        int64_t id = -1;
    };

    explicit VocabIndex(const Vocab& vocab);
    VocabIndex(const VocabIndex&) = delete;  // entries point into the index's own text
    VocabIndex& operator=(const VocabIndex&) = delete;

    // The entry of "##" + `text` when `continuation`, else of `text`; null when absent.
    const Entry* find(std::string_view text, bool continuation = false) const;
    // The id of the one-character token `c`, -1 when absent.
    int64_t char_id(char32_t c) const;
    // The id of `token`, -1 when absent.
    int64_t id(std::string_view token) const;
    // The longest token in code points, a leading "##" not counted: no longer
    // piece of a word can match.
    std::size_t longest_piece() const { return longest_piece_; }

private:
    struct Slot {
        uint64_t hash = 0;
        Entry entry;  // id -1: empty
    };
    // Every token once, one after the other: tokens near each other in the
    // vocabulary (ideographs in code point order) share cache lines.
    std::string text_;
    std::vector<Slot> slots_;  // open addressing, linear probing, a power of two long
    uint64_t mask_ = 0;
    // Id of every single-character token of the Basic Multilingual Plane, -1
    // when absent, up to the largest such character: most Chinese words are
    // one ideograph.
    std::vector<int32_t> bmp_ids_;
    std::size_t longest_piece_ = 0;
    // For whole tokens and for continuations ("##" not counted), by first
    // byte: bit k set when some token of k bytes (k < 64) starts with it,
    // bit 0 when a longer one does. Most candidates of the WordPiece search
    // are absent and are turned away here, without hashing.
    uint64_t lengths_[2][256] = {};

    static uint64_t length_bit(std::size_t bytes) { return bytes < 64 ? uint64_t{1} << bytes : 1; }
};

}  // namespace plumaris

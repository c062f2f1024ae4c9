/*
 * Builds a read-only hash table over one joined copy of the tokens and answers lookups from it.
 * The constructor fills three structures together: the slots, the length bits that turn absent
 * candidates away, and a direct table for single characters. find asks the bits and then the
 * slots; char_id and id try the direct table first and fall back to find.
 */
#include "vocab_index.h"

#include <algorithm>
#include <limits>

#include "tokenizer_error.h"
#include "unicode_text.h"

namespace plumaris {
namespace {

// FNV-1a: it runs over "##" and the piece one after the other, so a
// continuation piece is hashed without being copied behind its mark.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv1a(std::string_view bytes, uint64_t hash = kFnvOffset) {
    for (const char b : bytes) hash = (hash ^ static_cast<unsigned char>(b)) * kFnvPrime;
    return hash;
}

// The hash state after "##": going on from here over "x" gives the same value as hashing "##x"
// whole, which is how the constructor stored it.
const uint64_t kMarkHash = fnv1a("##");

bool same_token(std::string_view token, std::string_view text, bool continuation) {
    if (!continuation) return token == text;
    return token.size() == text.size() + 2 && token[0] == '#' && token[1] == '#' && token.substr(2) == text;
}

}  // namespace

VocabIndex::VocabIndex(const Vocab& vocab) {
    std::size_t bytes = 0;
    for (const auto& entry : vocab) bytes += entry.first.size();
    text_.reserve(bytes);  // never reallocated below: the entries view it
    std::vector<std::pair<int64_t, const std::string*>> by_id;
    by_id.reserve(vocab.size());
    for (const auto& [token, id] : vocab) by_id.emplace_back(id, &token);
    // Puts the tokens in id order, which the map's own iteration does not give.
    std::sort(by_id.begin(), by_id.end());

    // At least half of the slots stay free, so each probe meets an empty one and ends. 100 tokens
    // give 256 slots and the mask 255.
    std::size_t capacity = 16;
    while (capacity < vocab.size() * 2) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (const auto& [id, source] : by_id) {
        // A negative id marks a free slot, so no token may carry one.
        if (id < 0) throw TokenizerError("Vocabulary id " + std::to_string(id) + " is negative");
        // Taken before the append: it views the bytes that the next line writes.
        const std::string_view token(text_.data() + text_.size(), source->size());
        text_ += *source;
        const uint64_t hash = fnv1a(token);
        uint64_t i = hash & mask_;
        while (slots_[i].entry.id >= 0) i = (i + 1) & mask_;  // tokens are distinct keys
        slots_[i] = Slot{hash, Entry{token, id}};
        // "##x" is found both whole and as the continuation "x".
        if (!token.empty()) lengths_[0][static_cast<unsigned char>(token[0])] |= length_bit(token.size());
        // "##ab" sets bit 4 under '#' in the first table and bit 2 under 'a' in this one.
        if (token.size() > 2 && token[0] == '#' && token[1] == '#') {
            lengths_[1][static_cast<unsigned char>(token[2])] |= length_bit(token.size() - 2);
        }

        if (find_invalid_utf8(token) != std::string::npos) continue;  // never matched: words are valid text
        const std::u32string cps = utf8_to_u32(token);
        const std::size_t mark = cps.rfind(U"##", 0) == 0 ? 2 : 0;
        longest_piece_ = std::max(longest_piece_, cps.size() - mark);
        // Other characters and ids beyond 32 bits stay in the slots alone, where the fallback
        // finds them.
        if (cps.size() == 1 && cps[0] < 0x10000 && id <= std::numeric_limits<int32_t>::max()) {
            if (bmp_ids_.size() <= cps[0]) bmp_ids_.resize(cps[0] + 1, -1);
            bmp_ids_[cps[0]] = static_cast<int32_t>(id);
        }
    }
}

const VocabIndex::Entry* VocabIndex::find(std::string_view text, bool continuation) const {
    // A clear bit proves absence, a set bit only allows a match. Empty text has no first byte and
    // goes straight to the slots.
    if (!text.empty() && (lengths_[continuation][static_cast<unsigned char>(text[0])] & length_bit(text.size())) == 0) {
        return nullptr;
    }
    const uint64_t hash = fnv1a(text, continuation ? kMarkHash : kFnvOffset);
    for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.entry.id < 0) return nullptr;
        // Different tokens may share a hash, so the text decides.
        if (slot.hash == hash && same_token(slot.entry.token, text, continuation)) return &slot.entry;
    }
}

int64_t VocabIndex::char_id(char32_t c) const {
    if (c < bmp_ids_.size() && bmp_ids_[c] >= 0) return bmp_ids_[c];
    std::string utf8;
    append_utf8(utf8, c);
    const Entry* entry = find(utf8);
    return entry ? entry->id : -1;
}


int64_t VocabIndex::id(std::string_view token) const {
    char32_t c = 0;
    // Holds only when one character fills the whole token: for "ab" the decoder returns 1, not 2,
    // and for invalid bytes 0.
    if (!token.empty() && decode_utf8_at(token, 0, &c) == token.size() && c < bmp_ids_.size() &&
        bmp_ids_[c] >= 0) {
        return bmp_ids_[c];  // a single character, found without hashing
    }
    const Entry* entry = find(token);
    return entry ? entry->id : -1;
}

}  // namespace plumaris

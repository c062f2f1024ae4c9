#include "vocab_index.h"

#include <algorithm>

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

const uint64_t kMarkHash = fnv1a("##");

bool same_token(const std::string& token, std::string_view text, bool continuation) {
    if (!continuation) return token == text;
    return token.size() == text.size() + 2 && token[0] == '#' && token[1] == '#' &&
           std::string_view(token).substr(2) == text;
}

}  // namespace

VocabIndex::VocabIndex(const Vocab& vocab) : bmp_slots_(0x10000, -1) {
    std::size_t capacity = 16;
    while (capacity < vocab.size() * 2) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (const auto& [token, id] : vocab) {
        const uint64_t hash = fnv1a(token);
        uint64_t i = hash & mask_;
        while (slots_[i].entry.token != nullptr) i = (i + 1) & mask_;  // tokens are distinct keys
        slots_[i] = Slot{hash, Entry{&token, id}};

        if (find_invalid_utf8(token) != std::string::npos) continue;  // never matched: words are valid text
        const std::u32string cps = utf8_to_u32(token);
        const std::size_t mark = cps.rfind(U"##", 0) == 0 ? 2 : 0;
        longest_piece_ = std::max(longest_piece_, cps.size() - mark);
        if (cps.size() == 1 && cps[0] < 0x10000) bmp_slots_[cps[0]] = static_cast<int32_t>(i);
    }
}

const VocabIndex::Slot* VocabIndex::probe(uint64_t hash, std::string_view text, bool continuation) const {
    for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.entry.token == nullptr) return nullptr;
        if (slot.hash == hash && same_token(*slot.entry.token, text, continuation)) return &slot;
    }
}

const VocabIndex::Entry* VocabIndex::find(std::string_view text, bool continuation) const {
    const Slot* slot = probe(fnv1a(text, continuation ? kMarkHash : kFnvOffset), text, continuation);
    return slot ? &slot->entry : nullptr;
}

const VocabIndex::Entry* VocabIndex::find_char(char32_t c) const {
    if (c < 0x10000) {
        const int32_t i = bmp_slots_[c];
        return i >= 0 ? &slots_[static_cast<std::size_t>(i)].entry : nullptr;
    }
    std::string utf8;
    append_utf8(utf8, c);
    return find(utf8);
}

}  // namespace plumaris

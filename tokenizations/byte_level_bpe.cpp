/*
 * Encodes text to token ids and back through tables built once in the constructor. encode() checks
 * the UTF-8, cuts out special tokens and hands the stretches between them to encode_ordinary(),
 * which splits them into pieces; encode_piece() answers from the cache or has merge_piece() join
 * the bytes. Decoding looks up each id's bytes and joins them before repairing UTF-8. After
 * construction only the cache changes, under its mutex, which is what lets const calls run at the
 * same time.
 */
#include "byte_level_bpe.h"

#include <algorithm>
#include <cstdio>
#include <queue>

#include "bytes_to_unicode.h"
#include "gpt2_pretokenizer.h"
#include "tokenizer_error.h"
#include "unicode_text.h"
#include "utf8_stream.h"

namespace plumaris {
namespace {

// Bounds of the piece cache: enough for the words of a book; longer pieces
// (runs of ideographs, long numbers) rarely recur.
constexpr std::size_t kCacheEntries = 1 << 16;
constexpr std::size_t kCachedPieceBytes = 64;

// The bytes a token spelt in GPT-2's byte characters stands for. A
// character outside the table stands for its own UTF-8 bytes. (The JSON
// reader has checked that every token is valid UTF-8.)
std::string bytes_of_spelling(std::string_view spelling) {
    std::string out;
    out.reserve(spelling.size());
    for (std::size_t i = 0; i < spelling.size();) {
        char32_t c;
        const std::size_t length = decode_utf8_at(spelling, i, &c);
        if (length == 0) {
            out += spelling[i++];  // not UTF-8: kept as it is
            continue;
        }
        // For "Ġthe" U+0120 gives the byte 0x20 and the letters give themselves, so the result is
        // " the". U+4E2D is outside the table and is copied as its three bytes.
        const int b = unicode_to_byte(c);
        if (b >= 0) {
            out += static_cast<char>(b);
        } else {
            out.append(spelling.substr(i, length));
        }
        i += length;
    }
    return out;
}

// A pair of adjacent symbols that merges, as it stood when it was queued.
struct Candidate {
    int32_t rank;
    int32_t left;  // position of the left symbol
    int32_t right;
    // The two ids record what was at these positions when the pair was queued; merge_piece()
    // compares them with the present ids to spot an outdated candidate.
    int32_t left_id;
    int32_t right_id;
    int32_t merged;
    // Used through std::greater, this puts the lowest rank on top of the priority queue, and the
    // smaller position first among equal ranks.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
};

}  // namespace

// Members are initialised in the order the class declares them: vocab_ must come before merges_,
// which looks tokens up in it, and d.files is read for the error text before files_ takes it over.
ByteLevelBpe::ByteLevelBpe(BpeDefinition d)
    : vocab_(std::move(d.vocab)),
      merges_(d.merges, vocab_, quote_paths({d.files.empty() ? std::string() : d.files.back()})),
      special_tokens_(std::move(d.special_tokens)),
      files_(std::move(d.files)) {
    // Starting from -1 makes the tables empty when there are no tokens at all, and max_id() then
    // gives -1.
    int64_t top = -1;
    for (const auto& [token, id] : vocab_) top = std::max(top, id);
    for (const auto& [token, id] : special_tokens_) top = std::max(top, id);
    const auto size = static_cast<std::size_t>(top + 1);
    spellings_.resize(size);
    bytes_.resize(size);
    known_.assign(size, false);
    for (const auto& [token, id] : vocab_) {
        spellings_[id] = token;
        bytes_[id] = bytes_of_spelling(token);
        known_[id] = true;
    }
    // A special token decodes to its own text, whatever the vocabulary spells.
    for (const auto& [token, id] : special_tokens_) {
        // A special token that shares an id with a vocabulary entry keeps that entry's spelling
        // for id_to_token(); just its bytes are replaced.
        if (!known_[id]) spellings_[id] = token;
        bytes_[id] = token;
        known_[id] = true;
        if (token == "<|endoftext|>") end_of_text_ = id;
    }
    // Counts ids, not tokens: two tokens with one id add 1, and gaps in the numbering add nothing.
    known_ids_ = std::count(known_.begin(), known_.end(), true);
    // At one place in the text the longest special token wins.
    std::stable_sort(special_tokens_.begin(), special_tokens_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (int b = 0; b < 256; ++b) {
        std::string spelling;
        append_utf8(spelling, byte_to_unicode()[b]);
        const auto it = vocab_.find(spelling);
        // A missing byte token is no error here; merge_piece() throws if a text really holds that
        // byte.
        byte_ids_[b] = it == vocab_.end() ? -1 : static_cast<int32_t>(it->second);
    }
}

std::unique_ptr<ByteLevelBpe> ByteLevelBpe::from_vocab_and_merges(const std::string& vocab_json,
                                                                  const std::string& merges_txt) {
    return std::make_unique<ByteLevelBpe>(read_vocab_and_merges(vocab_json, merges_txt));
}

std::unique_ptr<ByteLevelBpe> ByteLevelBpe::from_tokenizer_json(const std::string& path) {
    TokenizerJson file = read_tokenizer_json(path);
    if (file.model_type != "BPE") {
        throw TokenizerError("The tokenizer file '" + path + "' describes a " + file.model_type +
                             " model, not a byte-level BPE");
    }
    return std::make_unique<ByteLevelBpe>(std::move(file.bpe));
}

std::vector<int64_t> ByteLevelBpe::encode(const std::string& text) const {
    if (const std::size_t bad = find_invalid_utf8(text); bad != std::string::npos) {
        throw TokenizerError("Text to tokenize is not valid UTF-8: invalid byte sequence at byte offset " +
                             std::to_string(bad));
    }
    std::vector<int64_t> ids;
    ids.reserve(text.size() / 3 + 1);
    // Where each special token occurs next, from `at` on; npos when no more.
    std::vector<std::size_t> next(special_tokens_.size());
    for (std::size_t k = 0; k < special_tokens_.size(); ++k) next[k] = text.find(special_tokens_[k].first);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t found = std::string::npos;
        std::size_t which = 0;
        for (std::size_t k = 0; k < special_tokens_.size(); ++k) {
            // A remembered position stays valid until `at` passes it, which happens when that
            // occurrence overlaps a special token already taken. Searching again only then avoids
            // rescanning the text at every step.
            if (next[k] != std::string::npos && next[k] < at) next[k] = text.find(special_tokens_[k].first, at);
            // The strict comparison keeps the earlier entry on a tie, and the list is sorted
            // longest first, so the longest token wins at one position.
            if (next[k] < found) found = next[k], which = k;
        }
        // In "Hi<|endoftext|>" found is 2: "Hi" is encoded, the special id is added and `at`
        // becomes 2 + 13 = 15, the end. With no special token left, found is npos and the whole
        // tail is encoded. Two adjacent special tokens give an empty stretch, which adds no ids.
        const std::size_t end = std::min(found, text.size());
        encode_ordinary(std::string_view(text).substr(at, end - at), ids);
        if (found == std::string::npos) break;
        ids.push_back(special_tokens_[which].second);
        at = found + special_tokens_[which].first.size();
    }
    return ids;
}

void ByteLevelBpe::encode_ordinary(std::string_view text, std::vector<int64_t>& ids) const {
    std::vector<std::string_view> pieces;
    gpt2_pretokenize(text, pieces);
    for (const std::string_view piece : pieces) encode_piece(piece, ids);
}

void ByteLevelBpe::encode_piece(std::string_view piece, std::vector<int64_t>& ids) const {
    // A one-byte piece has nothing to merge, so its id comes straight from byte_ids_ without
    // taking the lock.
    const bool cached = piece.size() > 1 && piece.size() <= kCachedPieceBytes;
    if (cached) {
        const std::lock_guard<std::mutex> lock(cache_mutex_);
        const auto it = cache_.find(std::string(piece));
        if (it != cache_.end()) {
            ids.insert(ids.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    // Merging runs without the lock, so two threads may work out the same piece at once. Both get
    // the same ids, and the later emplace changes nothing.
    std::vector<int32_t> symbols;
    merge_piece(piece, symbols);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
    if (cached) {
        const std::lock_guard<std::mutex> lock(cache_mutex_);
        // A full cache is emptied whole, which bounds it at 65536 entries without tracking which
        // were used last.
        if (cache_.size() >= kCacheEntries) cache_.clear();
        cache_.emplace(std::string(piece), std::move(symbols));
    }
}

// Merges the lowest-ranked adjacent pair, the leftmost of equals, until no
// pair merges. A queue of candidate pairs keeps this O(n log n) in the
// piece's length (a run of ideographs is one piece); a candidate whose
// symbols have changed since it was queued is passed over.
void ByteLevelBpe::merge_piece(std::string_view piece, std::vector<int32_t>& symbols) const {
    // The symbols form a doubly linked list held in arrays, with a symbol's first byte offset as
    // its position and -1 for no neighbour. A merge keeps the left position and unlinks the right
    // one, so nothing is shifted.
    const auto n = static_cast<int32_t>(piece.size());
    std::vector<int32_t> id(piece.size());
    std::vector<int32_t> next(piece.size());
    std::vector<int32_t> prev(piece.size());
    for (int32_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(piece[i]);
        if (byte_ids_[b] < 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", b);
            std::string spelling;
            append_utf8(spelling, byte_to_unicode()[b]);
            throw TokenizerError("The vocabulary read from " + source() + " has no token for the byte " + hex +
                                 " ('" + spelling + "' in GPT-2's byte characters), which the text holds");
        }
        id[i] = byte_ids_[b];
        next[i] = i + 1 < n ? i + 1 : -1;
        prev[i] = i - 1;
    }
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    const auto consider = [&](int32_t left) {
        if (left < 0 || next[left] < 0) return;
        const int32_t right = next[left];
        if (const BpeMerges::Merge* m = merges_.find(id[left], id[right])) {
            queue.push({m->rank, left, right, id[left], id[right], m->merged});
        }
    };
    for (int32_t i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        // With "abc" and the merges "a b" (rank 0) and "b c" (rank 1), both pairs are queued.
        // Joining "ab" sets id[1] to -1, so the queued "b c" no longer matches its left_id and is
        // dropped.
        if (id[c.left] != c.left_id || next[c.left] != c.right || id[c.right] != c.right_id) continue;
        id[c.left] = c.merged;
        id[c.right] = -1;
        next[c.left] = next[c.right];
        if (next[c.left] >= 0) prev[next[c.left]] = c.left;
        // Only the pairs on either side of the new symbol can have changed, so each merge queues
        // at most two candidates.
        consider(prev[c.left]);
        consider(c.left);
    }
    symbols.clear();
    // Position 0 is never absorbed, because a merge keeps its left position, so the walk can start
    // there.
    for (int32_t i = n > 0 ? 0 : -1; i >= 0; i = next[i]) symbols.push_back(id[i]);
}

std::vector<std::string> ByteLevelBpe::tokenize(const std::string& text) const {
    std::vector<std::string> tokens;
    for (int64_t id : encode(text)) tokens.push_back(spellings_[static_cast<std::size_t>(id)]);
    return tokens;
}

const std::string& ByteLevelBpe::token_bytes(int64_t id) const {
    // The vector for check_ids() is built for an unknown id alone, sparing the usual call an
    // allocation.
    if (!is_known_id(id)) check_ids({id});
    return bytes_[static_cast<std::size_t>(id)];
}

std::string ByteLevelBpe::decode(const std::vector<int64_t>& ids) const {
    check_ids(ids);
    std::string bytes;
    for (int64_t id : ids) bytes += bytes_[static_cast<std::size_t>(id)];
    // Repair waits until all bytes are joined, since one character's bytes may be spread over
    // several tokens.
    return repair_utf8(bytes);
}

std::string ByteLevelBpe::id_to_token(int64_t id) const {
    if (!is_known_id(id)) check_ids({id});
    return spellings_[static_cast<std::size_t>(id)];
}

std::optional<int64_t> ByteLevelBpe::token_to_id(const std::string& token) const {
    if (const auto it = vocab_.find(token); it != vocab_.end()) return it->second;
    for (const auto& [text, id] : special_tokens_) {
        if (text == token) return id;
    }
    return std::nullopt;
}

std::vector<int64_t> ByteLevelBpe::special_ids() const {
    std::vector<int64_t> ids;
    for (const auto& [text, id] : special_tokens_) ids.push_back(id);
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace plumaris

/*
 * Holds the parts of the tokenizer interface that do not depend on its kind: the names and file
 * lists used in messages, and the check of ids against a vocabulary.
 */
#include "tokenizer.h"

#include "tokenizer_error.h"

namespace plumaris {

const char* tokenizer_kind_name(TokenizerKind kind) {
    switch (kind) {
        case TokenizerKind::WordPiece:
            return "WordPiece";
        case TokenizerKind::ByteLevelBpe:
            return "byte-level BPE";
    }
    return "unknown";
}

// Stops at the first unknown id and gives its zero-based position only when there are several ids.
// An empty list passes.
void Tokenizer::check_ids(const std::vector<int64_t>& ids) const {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!is_known_id(ids[i])) {
            const std::string where = ids.size() > 1 ? " (at position " + std::to_string(i) + ")" : "";
            throw TokenizerError("Token id " + std::to_string(ids[i]) + where + " is not in the vocabulary read from " +
                                 source() + ", whose ids go from 0 to " + std::to_string(max_id()));
        }
    }
}

std::string quote_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // With three paths, i = 1 adds ", " and i = 2, the last, adds " and ".
        if (i > 0) out += i + 1 == paths.size() ? " and " : ", ";
        out += "'" + paths[i] + "'";
    }
    return out.empty() ? "(no file)" : out;
}

std::string Tokenizer::source() const { return quote_paths(files()); }

}  // namespace plumaris

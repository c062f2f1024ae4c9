#include "suggested_models.h"

#include <array>

namespace plumaris::hub {
namespace {

// GPT-2 checkpoints with a Chinese WordPiece vocabulary; both are 12 x 768
// with a vocabulary of 21,128, stored as float32 (about 420 MB).
const std::array<SuggestedModel, 2> kSuggestions = {{
    {"", "uer/gpt2-chinese-cluecorpussmall", 420},  // 散文
    {"poem", "uer/gpt2-chinese-couplet", 420},      // 对联
}};

}  // namespace

std::optional<SuggestedModel> suggested_model(const std::string& prefix) {
    for (const auto& s : kSuggestions) {
        if (s.prefix == prefix) return s;
    }
    return std::nullopt;
}

}  // namespace plumaris::hub

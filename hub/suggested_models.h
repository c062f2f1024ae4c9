// The hub repositories the window offers to download for a variant that has
// no model yet.
#pragma once

#include <optional>
#include <string>

namespace plumaris::hub {

struct SuggestedModel {
    std::string prefix;      // the variant's directory prefix ("", "poem", ...)
    std::string repository;
    std::string size;        // the download's size, as shown to the user
};

// The suggestion for the variant whose directory prefix is `prefix`, if any.
std::optional<SuggestedModel> suggested_model(const std::string& prefix);

}  // namespace plumaris::hub

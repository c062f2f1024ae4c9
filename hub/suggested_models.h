// The hub repositories the window offers to download for a variant that has
// no model yet.
#pragma once

#include <optional>
#include <string>

namespace plumaris::hub {

struct SuggestedModel {
    std::string prefix;      // the variant's directory prefix ("", "poem", ...)
    std::string repository;
    int megabytes = 0;       // the download's size, about
};

// The suggestion for the variant whose directory prefix is `prefix`, if any.
std::optional<SuggestedModel> suggested_model(const std::string& prefix);

}  // namespace plumaris::hub

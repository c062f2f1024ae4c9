// The vocabularies of the tokenizer's named models (bert-base-chinese and the
// others), fetched from the hub into the cache the tokenizer reads.
#pragma once

#include <string>

#include "hub_api.h"

namespace plumaris::hub {

// Makes sure `name`'s vocab.txt is in the tokenizer's cache, downloading it
// from the repository of that name when it is not; returns its path. Throws
// HubError for a name the tokenizer does not know or a failed download.
std::string ensure_named_vocabulary(const HubApi& api, const std::string& name);

}  // namespace plumaris::hub

// Where the hub is and who the user is on it, from the environment the hub's
// own tools read: HF_ENDPOINT, HF_TOKEN, HF_TOKEN_PATH, HF_HOME.
#pragma once

#include <string>

namespace plumaris::hub {

struct HubSettings {
    std::string endpoint;  // without a trailing slash
    std::string token;     // empty when the user has none

    // $HF_ENDPOINT (else https://huggingface.co); the token from $HF_TOKEN,
    // else the file $HF_TOKEN_PATH, else $HF_HOME/token (HF_HOME defaults to
    // $XDG_CACHE_HOME/huggingface, ~/.cache/huggingface).
    static HubSettings from_environment();
};

}  // namespace plumaris::hub

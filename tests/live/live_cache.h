// Where the live tests keep the models they pull from the hub, so that
// later runs reuse them: $PLUMARIS_LIVE_CACHE, else
// $XDG_CACHE_HOME/plumaris/live-tests (an absolute XDG_CACHE_HOME only, as
// the base directory rules say), else ~/.cache/plumaris/live-tests.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace plumaris::testing {

inline std::filesystem::path live_cache_root() {
    const auto env = [](const char* name) -> std::filesystem::path {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    };
    if (const auto dir = env("PLUMARIS_LIVE_CACHE"); !dir.empty()) return dir;
    std::filesystem::path cache = env("XDG_CACHE_HOME");
    if (cache.empty() || cache.is_relative()) cache = env("HOME") / ".cache";
    return cache / "plumaris" / "live-tests";
}

}  // namespace plumaris::testing

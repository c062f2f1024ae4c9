// Where a pulled model goes and how it gets there: the target a pull may
// replace, the private staging directory beside it, and the swap of the two.
#pragma once

#include <filesystem>
#include <string>

namespace plumaris::hub {

// `target` as a pull writes it: absolute, without a trailing slash, and the
// directory itself when `target` is a symbolic link to one (the link stays).
std::filesystem::path resolve_target(const std::string& target);

// Throws HubError, naming what is there, unless `target` does not exist, is
// an empty directory, or is a model directory that pull installed (it holds
// a readable source.json). Nothing else is ever replaced.
void check_replaceable(const std::filesystem::path& target);

// Creates `dir` with mode 0700, or checks that the one there is a directory
// (not a link) of this user's; throws HubError otherwise.
void make_private_directory(const std::filesystem::path& dir);

enum class InstallMethod {
    Exchange,   // swap the two directories in one step (renameat2's exchange), else move aside
    MoveAside,  // what file systems without the exchange get: old model aside, new in, old removed
};

// Puts the directory `staging` where `target` is and removes the model that
// was there; `target`'s parent must be `staging`'s. On failure the previous
// model is back in place.
void install_directory(const std::filesystem::path& staging, const std::filesystem::path& target,
                       InstallMethod method = InstallMethod::Exchange);

}  // namespace plumaris::hub

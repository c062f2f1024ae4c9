// Where a pulled or trained model goes and how it gets there: the target a
// program may replace, the private staging directory beside it, and the swap
// of the two.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plumaris::hub {

// `target` as a pull writes it: absolute, without a trailing slash, and the
// directory itself when `target` is a symbolic link to one (the link stays).
std::filesystem::path resolve_target(const std::string& target);

// A program that writes model directories, as the rule of what it may
// replace sees it: its name, the files it writes into a model directory, and
// how it knows a directory it wrote (pull: a readable source.json).
struct ModelWriter {
    std::string program;              // "pull", "plumaris-train"
    std::vector<std::string> files;   // every name it puts in a model directory
    std::function<bool(const std::filesystem::path& dir)> wrote;  // `dir` holds its mark
    std::string rule;                 // what it replaces, for the message of a refusal
};

// pull's: config.json, the tokenizer's files, the weights and source.json.
const ModelWriter& pull_writer();

// Throws HubError, naming what is there, unless `target` does not exist, is
// an empty directory, or is a model directory that `writer` wrote (its mark
// is there) holding only files `writer` writes. Nothing else is ever
// replaced: not a directory of the user's, nor a model the user added a
// file to.
void check_replaceable(const std::filesystem::path& target, const ModelWriter& writer = pull_writer());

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
// `target` is checked again first (check_replaceable with `writer`).
void install_directory(const std::filesystem::path& staging, const std::filesystem::path& target,
                       InstallMethod method = InstallMethod::Exchange, const ModelWriter& writer = pull_writer());

}  // namespace plumaris::hub

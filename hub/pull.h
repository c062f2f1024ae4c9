// Pulling a model repository from the hub into a model directory: choose the
// files, download them into a staging directory beside the target (resuming
// what an earlier pull left there), check them, and swap the staged model in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hub_api.h"
#include "model_install.h"

namespace plumaris::hub {

struct PullRequest {
    std::string repo;
    std::string revision = "main";
    std::string target;  // the model directory to create or replace
    bool wait_for_lock = true;  // wait for another pull into the same target, else refuse
    InstallMethod install = InstallMethod::Exchange;
};

struct PullProgress {
    std::string file;
    int index = 0;        // 1-based, of `count` files
    int count = 0;
    int64_t received = 0;  // bytes of this file
    int64_t total = -1;    // -1 when unknown
};

struct PullCallbacks {
    // Return false to cancel; what was downloaded stays for the next pull.
    std::function<bool(const PullProgress&)> progress;
    // Asked at least once a second through every request and wait; true cancels.
    std::function<bool()> cancelled;
    // Loads the staged directory as the program would; throws when unusable.
    std::function<void(const std::string& directory)> check;
    // One line about what happens ("Resuming ...", "Up to date ...").
    std::function<void(const std::string&)> note;
};

struct PullResult {
    std::string commit;
    bool up_to_date = false;      // nothing was downloaded
    int64_t downloaded_bytes = 0;
};

// The files a model directory needs from a repository that lists `files`:
// config.json; the tokenizer's vocab.json and merges.txt (byte-level BPE),
// else vocab.txt (WordPiece), else tokenizer.json; and model.safetensors,
// else pytorch_model.bin. Throws HubError naming what the repository has
// when one is missing.
std::vector<std::string> model_files(const std::string& repo, const std::vector<std::string>& files);

// The most bytes a model's file of this name may have: small caps for the
// configuration and the vocabulary, a large one for the weights.
int64_t file_size_limit(const std::string& name);

// Where `pull` stages a download for `target`: a hidden directory beside it
// (beside the directory a symbolic link names, for a link).
std::string staging_directory(const std::string& target);
// The lock file that keeps a second pull out of `target` meanwhile.
std::string lock_file(const std::string& target);

// Pulls `request.repo` into `request.target`. Refuses, before any download,
// a target that pull may not replace (see check_replaceable). Throws
// DownloadCancelled, DiskFull, HubRefusal (the hub refused the repository,
// a revision or a file: nothing was written) or HubError; the previous model
// and anything not of the pull's own making are untouched by every failure.
PullResult pull(const HubApi& api, const PullRequest& request, const PullCallbacks& callbacks);

}  // namespace plumaris::hub

// The directory plumaris-train writes a model to. It replaces only a new
// path, an empty directory, or a model directory it wrote itself (its
// README.md begins with kReadmeTitle) holding nothing but the files it
// writes; the model is built in a private hidden directory beside the target
// and swapped in whole. Nothing else beside the target is touched.
#pragma once

#include <filesystem>
#include <string>

#include "model_install.h"

namespace plumaris::train {

// The first line of the README.md of every model the trainer writes: the
// mark by which it knows a directory it may replace.
inline constexpr const char* kReadmeTitle = "# GPT-2 model trained by plumaris-train";

// The trainer as the rule of replaceable directories sees it: the files it
// writes are config.json, model.safetensors, README.md and the tokenizer's
// files: vocab.txt it makes, or vocab.json, merges.txt and tokenizer.json
// copied from the byte-level BPE model it continues.
const hub::ModelWriter& trainer_writer();

class OutputDirectory {
public:
    // Refuses `out` (HubError naming what is there) unless the trainer may
    // replace it, then creates the staging directory ".<name>.train-XXXXXX"
    // beside it.
    explicit OutputDirectory(const std::string& out);
    // Removes the staging directory, unless it has been installed.
    ~OutputDirectory();
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    const std::filesystem::path& staging() const { return staging_; }
    const std::filesystem::path& target() const { return target_; }

    // Puts the staging directory in the target's place (checking the target
    // again) and removes the model that was there.
    void install();

private:
    std::filesystem::path target_, staging_;
    bool installed_ = false;
};

}  // namespace plumaris::train

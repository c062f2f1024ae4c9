// The model a command works on: --model DIR or --variant NAME, exactly one.
#pragma once

#include <memory>
#include <string>

#include "language_model.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace plumaris::cli {

class ModelChoice {
public:
    // Adds --model (described by `model_help`) and --variant to `cmd`; they
    // exclude each other, and an unknown variant name is a usage error.
    static std::shared_ptr<ModelChoice> add_to(CLI::App& cmd, const std::string& model_help);

    // The chosen model directory. Throws CLI::RequiredError when neither
    // option was given, and std::runtime_error when the directory lacks a
    // model file, saying which, where to put a model and how to pull one
    // (as `plumaris-cli models` does), before the loaders would fail on it.
    std::string directory() const;
    // What to call the model: the variant's name, else the directory's.
    std::string name() const;
    bool is_variant() const;

    // load_model_directory on directory(), after its check.
    RunResources load() const;

private:
    std::string model_;
    std::string variant_;
    CLI::Option* model_option_ = nullptr;
    CLI::Option* variant_option_ = nullptr;
};


// The command that pulls a model into variant `index`: the hub repository
// suggested for it, else a placeholder.
std::string pull_command_for(int index);

}  // namespace plumaris::cli

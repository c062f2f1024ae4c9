/*
 * Resolves --model or --variant to a model directory and checks its files before anything is
 * loaded. add_to binds both options to a shared ModelChoice, whose other methods give meaningful
 * answers once parsing is done. load goes through directory, so it gets the same checks, and a
 * directory with missing files ends in throw_missing with advice on how to fill it.
 */
#include "model_choice.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <stdexcept>

#include "variants.h"
#include "suggested_models.h"
#include "variant_info.h"

namespace plumaris::cli {
namespace {

// What `plumaris-cli models` says of a variant without a model, for a model
// directory: which files are missing, where a model goes, how to pull one.
[[noreturn]] void throw_missing(const std::string& dir, const std::string& missing, int variant) {
    // A negative variant means the directory came from --model, so the advice names that directory
    // instead of a variant's own.
    std::string text = variant >= 0 ? "The variant " + std::string(MODEL_VARIANTS[variant].label) + " has no model at "
                                    : "No model at ";
    text += dir + ": missing " + missing + ".\n";
    if (variant >= 0) {
        text += "Put a model (config.json, model.safetensors, and vocab.json with merges.txt or vocab.txt) at " +
                user_variant_dir(variant) +
                ", or pull one: " + pull_command_for(variant) +
                "\n(plumaris-cli models lists where each variant is read from)";
    } else {
        text += "Put a model (config.json, model.safetensors, and vocab.json with merges.txt or vocab.txt) there, or "
                "pull one: plumaris-cli pull OWNER/NAME --out " + dir;
    }
    throw std::runtime_error(text);
}

}  // namespace

// The index goes straight into MODEL_VARIANTS, so it must be a valid one; a negative value is not
// handled here.
std::string pull_command_for(int index) {
    const auto suggested = hub::suggested_model(MODEL_VARIANTS[index].prefix);
    return "plumaris-cli pull " + (suggested ? suggested->repository : std::string("OWNER/NAME")) + " --variant " +
           MODEL_VARIANTS[index].label;
}

std::shared_ptr<ModelChoice> ModelChoice::add_to(CLI::App& cmd, const std::string& model_help) {
    // CLI11 keeps references to this object's fields and writes them while parsing, so the caller
    // has to hold the returned pointer at least until then.
    auto choice = std::make_shared<ModelChoice>();
    choice->model_option_ = cmd.add_option("--model", choice->model_, model_help);
    choice->variant_option_ =
        cmd.add_option("--variant", choice->variant_, "Model variant: its name as the window shows it, or its prefix")
            ->check(CLI::Validator(
                [](std::string& name) { return check_variant_name(name); }, "VARIANT", "variant name"));
    choice->model_option_->excludes(choice->variant_option_);
    return choice;
}

bool ModelChoice::is_variant() const { return variant_option_->count() > 0; }

std::string ModelChoice::directory() const {
    // Checked here rather than by the parser, since either option alone will do. RequiredError is
    // a ParseError, so main reports it as a usage error.
    if (model_option_->count() == 0 && variant_option_->count() == 0) {
        throw CLI::RequiredError("--model DIR or --variant NAME");
    }
    const int variant = is_variant() ? find_variant(variant_) : -1;
    const std::string dir = variant >= 0 ? variant_dir(variant) : model_;
    const std::string missing = missing_model_files(dir);
    if (!missing.empty()) throw_missing(dir, missing, variant);
    return dir;
}

std::string ModelChoice::name() const {
    if (is_variant()) return variant_;
    std::filesystem::path path = std::filesystem::path(model_).lexically_normal();
    // "models/gpt2/" has an empty last component; its parent is "models/gpt2", which gives the
    // name "gpt2".
    if (!path.has_filename()) path = path.parent_path();  // "dir/"
    return path.filename().string();
}

RunResources ModelChoice::load() const { return load_model_directory(directory()); }

}  // namespace plumaris::cli

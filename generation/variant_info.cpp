/*
 * Gathers what can be told about a model directory from its small files and the weights' header.
 * describe_variant picks the directory and adds the label, while describe_model_directory does the
 * reading: sizes and source first, then, only if missing_model_files finds nothing lacking, the
 * configuration, tokenizer and weights header. model_summary formats a filled VariantInfo and
 * reads no files.
 */
#include "variant_info.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "variants.h"
#include "checkpoint.h"
#include "gpt2_config.h"
#include "load_tokenizer.h"
#include "model_error.h"
#include "safetensors.h"

namespace plumaris {
namespace fs = std::filesystem;
namespace {

// The tokenizer files load_tokenizer reads are there (not whether they parse).
bool has_tokenizer_files(const fs::path& dir) {
    // With an error_code the check answers false for a path that cannot be examined, instead of
    // throwing.
    std::error_code ec;
    const auto has = [&](const char* name) { return fs::is_regular_file(dir / name, ec); };
    return (has("vocab.json") && has("merges.txt")) || has("tokenizer.json") || has("vocab.txt");
}

// config.json's model_type as its family is usually written.
std::string family_name(const std::string& model_type) {
    if (model_type == "gpt2" || model_type.empty()) return "GPT-2";
    return model_type;
}

}  // namespace

std::string missing_model_files(const std::string& directory) {
    const fs::path dir(directory);
    std::error_code ec;
    std::string missing;
    for (const auto& [ok, what] :
         {std::pair<bool, const char*>{fs::is_regular_file(dir / "config.json", ec), "config.json"},
          {!weights_file_in(directory).empty(), "model.safetensors or pytorch_model.bin"},
          {has_tokenizer_files(dir), "a tokenizer (vocab.json with merges.txt, tokenizer.json or vocab.txt)"}}) {
        // The separator goes in front of each entry but the first, so an empty result means that
        // nothing is missing.
        if (!ok) missing += (missing.empty() ? "" : ", ") + std::string(what);
    }
    return missing;
}

VariantInfo describe_variant(int index) {
    // variant_dir checks the index and throws std::out_of_range, so it has to run before the table
    // is indexed below.
    VariantInfo info = describe_model_directory(variant_dir(index));
    info.index = index;
    info.label = MODEL_VARIANTS[index].label;
    // variant_dir returns user_variant_dir's string unchanged when that directory exists, so
    // comparing the strings tells which of the two was chosen.
    const bool user = info.directory == user_variant_dir(index);
    if (info.source.empty()) info.source = user ? "your data directory" : "bundled with the program";
    return info;
}

VariantInfo describe_model_directory(const std::string& directory) {
    VariantInfo info;
    info.directory = directory;
    const fs::path dir(info.directory);
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            // Counts the files directly in the directory; subdirectories are not entered. This
            // runs for an incomplete model too, so a partial one still shows its size.
            if (entry.is_regular_file(ec)) info.bytes += entry.file_size(ec);
        }
    }
    const std::string weights = weights_file_in(dir.string());
    info.missing = missing_model_files(info.directory);
    info.present = info.missing.empty();
    const fs::path source = dir / "source.json";
    if (fs::exists(source, ec)) {
        std::ifstream in(source);
        // With exceptions turned off, malformed JSON gives a discarded value that is not an
        // object, and the source stays empty for describe_variant to fill.
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (json.is_object() && json.value("repository", "") != "") {
            info.source = json.value("repository", "") + "@" + json.value("commit", "").substr(0, 12);
        }
    }
    // An incomplete model keeps zeros and empty strings in the fields below; the loaders that
    // follow need the files just checked for.
    if (!info.present) return info;
    const GPT2Config config = load_gpt2_config((dir / "config.json").string());
    info.context = config.n_ctx;
    info.layers = config.n_layer;
    info.width = config.n_embd;
    {
        std::ifstream in(dir / "config.json");
        const auto json = nlohmann::json::parse(in, nullptr, false);
        // A missing or non-string model_type is passed on as the empty string, which family_name
        // turns into "GPT-2".
        const bool named = json.is_object() && json.contains("model_type") && json.at("model_type").is_string();
        info.family = family_name(named ? json.at("model_type").get<std::string>() : "");
    }
    const auto tokenizer = load_tokenizer(info.directory);
    info.tokenizer = tokenizer_kind_name(tokenizer->kind());
    info.vocabulary = tokenizer->vocab_size();
    if (fs::path(weights).extension() == ".safetensors") {
        const auto entries = read_safetensors_header(weights);
        // An output head stored under either name tells parameter_count that the file has one of
        // its own.
        const bool own_head = std::any_of(entries.begin(), entries.end(), [](const TensorEntry& e) {
            return e.name == "lm_head.weight" || e.name == "lm_head.weight.q8_0";
        });
        info.parameters = parameter_count(config, own_head);
        info.precision = precision_label(entries);
    } else {
        // Without a safetensors header there are no entries to search, so the count is made
        // without a separate head.
        info.parameters = parameter_count(config, false);
        info.precision = "pytorch_model.bin";
    }
    return info;
}

std::string model_summary(const VariantInfo& info) {
    char figures[160];
    // Parameters are shown in millions with one decimal: 81,912,576 becomes "81.9 M".
    std::snprintf(figures, sizeof figures, "%lld layers x %lld, %.1f M parameters", static_cast<long long>(info.layers),
                  static_cast<long long>(info.width), static_cast<double>(info.parameters) / 1e6);
    return info.family + ", " + figures + ", " + info.precision + ", " + info.tokenizer + " tokenizer (" +
           std::to_string(info.vocabulary) + " tokens), context " + std::to_string(info.context);
}

}  // namespace plumaris

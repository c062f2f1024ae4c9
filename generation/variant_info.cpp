/*
 * Gathers what one model variant's directory tells about it: the size on disk, the files it lacks,
 * where it came from and, when it is complete, facts from its configuration and weights header.
 * describe_variant first fills in what can be told of an incomplete or absent directory, then
 * returns early unless all three required items exist, so the readers of the configuration and the
 * header run only on a complete one.
 */
#include "variant_info.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "arg.h"
#include "checkpoint.h"
#include "gpt2_config.h"
#include "model_error.h"
#include "safetensors.h"

namespace plumaris {
namespace fs = std::filesystem;

VariantInfo describe_variant(int index) {
    VariantInfo info;
    info.index = index;
    info.label = MODEL_VARIANTS[index].label;
    info.directory = variant_dir(index);
    const fs::path dir(info.directory);
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (entry.is_regular_file(ec)) info.bytes += entry.file_size(ec);
        }
    }
    const std::string weights = weights_file_in(dir.string());
    const bool has_weights = !weights.empty();
    for (const auto& [ok, what] : {std::pair<bool, const char*>{fs::exists(dir / "config.json", ec), "config.json"},
                                   {has_weights, "model.safetensors or pytorch_model.bin"},
                                   {fs::exists(dir / "vocab.txt", ec), "vocab.txt"}}) {
        // Items are appended in the order of the list, so a directory that holds just the weights
        // gives "config.json, vocab.txt".
        if (!ok) info.missing += (info.missing.empty() ? "" : ", ") + std::string(what);
    }
    info.present = info.missing.empty();
    const bool user = info.directory == user_variant_dir(index);
    info.source = user ? "your data directory" : "bundled with the program";
    const fs::path source = dir / "source.json";
    if (fs::exists(source, ec)) {
        std::ifstream in(source);
        // With exceptions switched off, broken JSON parses to a discarded value, which is no
        // object, so the source set above stays.
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (json.is_object() && json.value("repository", "") != "") {
            info.source = json.value("repository", "") + "@" + json.value("commit", "").substr(0, 12);
        }
    }
    if (!info.present) return info;
    const GPT2Config config = load_gpt2_config((dir / "config.json").string());
    info.context = config.n_ctx;
    if (fs::path(weights).extension() == ".safetensors") {
        const auto entries = read_safetensors_header(weights);
        const bool own_head = std::any_of(entries.begin(), entries.end(), [](const TensorEntry& e) {
            return e.name == "lm_head.weight" || e.name == "lm_head.weight.q8_0";
        });
        info.parameters = parameter_count(config, own_head);
        info.precision = precision_label(entries);
    } else {
        // The PyTorch file is not opened: no separate head is reported and the file's name stands
        // in for the precision.
        info.parameters = parameter_count(config, false);
        info.precision = "pytorch_model.bin";
    }
    return info;
}

}  // namespace plumaris

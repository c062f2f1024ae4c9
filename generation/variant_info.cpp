#include "variant_info.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "variants.h"
#include "checkpoint.h"
#include "gpt2_config.h"
#include "model_error.h"
#include "safetensors.h"

namespace plumaris {
namespace fs = std::filesystem;

std::string missing_model_files(const std::string& directory) {
    const fs::path dir(directory);
    std::error_code ec;
    std::string missing;
    for (const auto& [ok, what] :
         {std::pair<bool, const char*>{fs::is_regular_file(dir / "config.json", ec), "config.json"},
          {!weights_file_in(directory).empty(), "model.safetensors or pytorch_model.bin"},
          {fs::is_regular_file(dir / "vocab.txt", ec) || fs::is_regular_file(dir / "tokenizer.json", ec) ||
               (fs::is_regular_file(dir / "vocab.json", ec) && fs::is_regular_file(dir / "merges.txt", ec)),
           "vocab.txt (or vocab.json with merges.txt)"}}) {
        if (!ok) missing += (missing.empty() ? "" : ", ") + std::string(what);
    }
    return missing;
}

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
    info.missing = missing_model_files(info.directory);
    info.present = info.missing.empty();
    const bool user = info.directory == user_variant_dir(index);
    info.source = user ? "your data directory" : "bundled with the program";
    const fs::path source = dir / "source.json";
    if (fs::exists(source, ec)) {
        std::ifstream in(source);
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
        info.parameters = parameter_count(config, false);
        info.precision = "pytorch_model.bin";
    }
    return info;
}

}  // namespace plumaris

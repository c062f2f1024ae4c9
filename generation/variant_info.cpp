#include "variant_info.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "arg.h"
#include "checkpoint.h"
#include "gpt2_config.h"
#include "model_error.h"

namespace plumaris {
namespace fs = std::filesystem;
namespace {

// The dtypes named in a safetensors header, read without the data.
std::string safetensors_precision(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    uint64_t length = 0;
    if (!in.read(reinterpret_cast<char*>(&length), sizeof length) || length > (100u << 20)) {
        throw ModelError(file.string() + ": not a safetensors file (bad header length)");
    }
    std::string header(length, '\0');
    if (!in.read(header.data(), static_cast<std::streamsize>(length))) {
        throw ModelError(file.string() + ": the safetensors header is cut short");
    }
    const auto json = nlohmann::json::parse(header, nullptr, false);
    if (!json.is_object()) throw ModelError(file.string() + ": the safetensors header is not a JSON object");
    std::set<std::string> dtypes;
    for (const auto& [name, entry] : json.items()) {
        if (name != "__metadata__" && entry.is_object() && entry.contains("dtype")) {
            dtypes.insert(entry["dtype"].get<std::string>());
        }
    }
    if (dtypes.count("I8") != 0) return "q8_0";
    if (dtypes.size() == 1) return *dtypes.begin();
    std::string all;
    for (const auto& d : dtypes) all += (all.empty() ? "" : "+") + d;
    return all;
}

}  // namespace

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
    const fs::path safetensors = dir / "model.safetensors", bin = dir / "pytorch_model.bin";
    const bool has_weights = fs::exists(safetensors, ec) || fs::exists(bin, ec);
    for (const auto& [ok, what] : {std::pair<bool, const char*>{fs::exists(dir / "config.json", ec), "config.json"},
                                   {has_weights, "model.safetensors or pytorch_model.bin"},
                                   {fs::exists(dir / "vocab.txt", ec), "vocab.txt"}}) {
        if (!ok) info.missing += (info.missing.empty() ? "" : ", ") + std::string(what);
    }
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
    for (const auto& [name, shape] : gpt2_tensor_shapes(config)) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        info.parameters += n;
    }
    info.precision = fs::exists(safetensors, ec) ? safetensors_precision(safetensors) : "pytorch_model.bin";
    return info;
}

}  // namespace plumaris

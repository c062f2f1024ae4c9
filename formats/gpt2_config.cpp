/*
 * Turns the text of config.json into a GPT2Config and back. Reading goes from the capped file read
 * through JSON parsing to one range check per integer, then to the checks that compare fields with
 * each other, and a problem found in the text ends in a ModelError that names the source. Writing
 * formats the fields as JSON and hands the text to write_replacing, without repeating the checks.
 */
#include "gpt2_config.h"

#include <nlohmann/json.hpp>

#include "model_error.h"
#include "regular_file.h"
#include "replacing_file.h"

namespace plumaris {
namespace {

// Generous bounds that no real GPT-2 reaches; they keep a corrupt file from
// asking for absurd amounts of memory.
constexpr int64_t kMaxWidth = 1 << 16;
constexpr int64_t kMaxLayers = 1024;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxContext = 1 << 20;
// A configuration is a few hundred bytes; a larger file is not one.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// A null value counts as absent. The fallback is returned without the range check, which is how
// parse_gpt2_config can use 0 to mean "not given". A value such as 12.0 is a floating number to
// the JSON library and is refused.
int64_t read_int(const nlohmann::json& j, const char* key, const std::string& what, int64_t max, bool required,
                 int64_t fallback = 0) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (required) throw ModelError(what + ": the key \"" + key + "\" is missing");
        return fallback;
    }
    if (!it->is_number_integer()) {
        throw ModelError(what + ": \"" + key + "\" must be a whole number, found " + it->dump());
    }
    const int64_t value = it->get<int64_t>();
    if (value < 1 || value > max) {
        throw ModelError(what + ": \"" + key + "\" must lie between 1 and " + std::to_string(max) + ", found " +
                         std::to_string(value));
    }
    return value;
}

}  // namespace

GPT2Config parse_gpt2_config(const std::string& json_text, const std::string& what) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        throw ModelError(what + " is not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw ModelError(what + " must hold a JSON object");

    GPT2Config c;
    c.n_embd = read_int(j, "n_embd", what, kMaxWidth, true);
    c.n_layer = read_int(j, "n_layer", what, kMaxLayers, true);
    c.n_head = read_int(j, "n_head", what, kMaxWidth, true);
    c.vocab_size = read_int(j, "vocab_size", what, kMaxVocab, true);
    // n_embd must already be read: with n_embd 768 and no n_inner, the width becomes 3072. The
    // limit is four times kMaxWidth so that this default also lies within it.
    c.n_inner = read_int(j, "n_inner", what, 4 * kMaxWidth, false, 4 * c.n_embd);
    // Absence shows as 0, which no given value can be, since read_int refuses anything below 1.
    // Either key can stand in for the other: n_ctx 1024 alone gives a position table of 1024 rows.
    c.n_positions = read_int(j, "n_positions", what, kMaxContext, false);
    c.n_ctx = read_int(j, "n_ctx", what, kMaxContext, false, c.n_positions);
    if (c.n_ctx == 0) throw ModelError(what + ": neither \"n_ctx\" nor \"n_positions\" is given");
    if (c.n_positions == 0) c.n_positions = c.n_ctx;
    if (c.n_ctx > c.n_positions) {
        throw ModelError(what + ": the context size n_ctx " + std::to_string(c.n_ctx) +
                         " exceeds the position table's " + std::to_string(c.n_positions) + " rows");
    }
    // Each head takes an equal share of the width: 768 over 12 heads is 64. n_head is at least 1
    // here, so the remainder is defined.
    if (c.n_embd % c.n_head != 0) {
        throw ModelError(what + ": n_embd " + std::to_string(c.n_embd) + " is not divisible by n_head " +
                         std::to_string(c.n_head));
    }
    if (const auto it = j.find("layer_norm_epsilon"); it != j.end() && !it->is_null()) {
        if (!it->is_number() || it->get<double>() <= 0 || it->get<double>() > 1) {
            throw ModelError(what + ": \"layer_norm_epsilon\" must be a small positive number, found " + it->dump());
        }
        c.layer_norm_epsilon = it->get<double>();
    }
    // An absent or null activation function is accepted as gelu_new.
    if (const auto it = j.find("activation_function"); it != j.end() && !it->is_null()) {
        if (!it->is_string() || it->get<std::string>() != "gelu_new") {
            throw ModelError(what + ": the activation function must be \"gelu_new\", found " + it->dump());
        }
    }
    return c;
}

GPT2Config load_gpt2_config(const std::string& path) {
    return parse_gpt2_config(read_regular_file(path, "the model configuration '" + path + "'", kMaxConfigBytes), path);
}

std::string gpt2_config_json(const GPT2Config& c) {
    // The ordered JSON type keeps the keys in the order written here.
    const nlohmann::ordered_json json = {{"model_type", "gpt2"},         {"activation_function", "gelu_new"},
                                         {"n_embd", c.n_embd},           {"n_layer", c.n_layer},
                                         {"n_head", c.n_head},           {"n_inner", c.n_inner},
                                         {"n_ctx", c.n_ctx},             {"n_positions", c.n_positions},
                                         {"vocab_size", c.vocab_size},   {"layer_norm_epsilon", c.layer_norm_epsilon}};
    return json.dump(2) + "\n";
}

void write_gpt2_config(const std::string& path, const GPT2Config& config) {
    write_replacing(path, gpt2_config_json(config));
}

}  // namespace plumaris

// The model configuration: config.json read and written.
#pragma once

#include <cstdint>
#include <string>

namespace plumaris {

struct GPT2Config {
    int64_t n_embd = 0;
    int64_t n_layer = 0;
    int64_t n_head = 0;
    int64_t n_inner = 0;  // width of the MLP, 4 * n_embd unless given
    int64_t vocab_size = 0;
    int64_t n_ctx = 0;        // context size: n_ctx, or n_positions when n_ctx is absent
    int64_t n_positions = 0;  // rows of the position table
    double layer_norm_epsilon = 1e-5;
};

// Parses and checks a configuration; `what` names the file in errors.
GPT2Config parse_gpt2_config(const std::string& json_text, const std::string& what);
GPT2Config load_gpt2_config(const std::string& path);

// The configuration as config.json holds it, every field parse_gpt2_config
// reads spelled out (n_inner too), so a reader needs no defaults of its own.
std::string gpt2_config_json(const GPT2Config& config);
// Writes gpt2_config_json to `path` under a temporary name, flushed and
// checked, then renamed into place; a failed write leaves the old file whole
// and throws std::runtime_error naming `path`.
void write_gpt2_config(const std::string& path, const GPT2Config& config);

}  // namespace plumaris

// What lies in each model variant's directory, read without loading the
// model: for listing the variants (plumaris-cli models).
#pragma once

#include <cstdint>
#include <string>

namespace plumaris {

struct VariantInfo {
    int index = 0;
    std::string label;      // as the window shows it
    std::string directory;  // where the variant is read from (variant_dir)
    bool present = false;   // config.json, the weights and a tokenizer are there
    std::string missing;    // otherwise, what is missing
    uint64_t bytes = 0;     // the files of the directory
    int64_t parameters = 0;
    std::string precision;  // as the weights are stored ("F16", ...; "pytorch_model.bin")
    int64_t context = 0;
    std::string source;     // "repository@commit" from source.json, else where it lies
};

// What a model directory lacks of config.json, the weights and a
// tokenizer (vocab.txt; or vocab.json with merges.txt, or tokenizer.json),
// as a list ("config.json, vocab.txt (or ...)"); empty when all are there.
std::string missing_model_files(const std::string& directory);

// Throws ModelError when the configuration or the safetensors header of a
// present variant cannot be read.
VariantInfo describe_variant(int index);

}  // namespace plumaris

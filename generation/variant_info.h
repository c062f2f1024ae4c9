// What lies in each model variant's directory, read without loading the
// model: for listing the variants (plumaris-cli models).
#pragma once

#include <cstdint>
#include <string>

namespace plumaris {

// What a model directory holds, read without loading its weights.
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
    std::string family;     // the architecture, as config.json's model_type names it ("GPT-2")
    int64_t layers = 0;
    int64_t width = 0;      // n_embd
    std::string tokenizer;  // "byte-level BPE" or "WordPiece" (tokenizer_kind_name)
    int64_t vocabulary = 0; // tokens the tokenizer holds
    std::string source;     // "repository@commit" from source.json, else where it lies
};

// What a model directory lacks of config.json, the weights and a tokenizer
// (vocab.json with merges.txt, tokenizer.json or vocab.txt), as a list
// ("config.json, model.safetensors or pytorch_model.bin"); empty when all
// are there.
std::string missing_model_files(const std::string& directory);

// Throws ModelError when the configuration or the safetensors header of a
// present variant cannot be read, TokenizerError when its tokenizer cannot.
VariantInfo describe_variant(int index);
// The same for any model directory (index and label left empty).
VariantInfo describe_model_directory(const std::string& directory);

// One line about a present model, as `plumaris-cli models` and the window's
// status bar give it: "GPT-2, 6 layers x 768, 81.9 M parameters, F32,
// byte-level BPE tokenizer (50257 tokens), context 1024".
std::string model_summary(const VariantInfo& info);

}  // namespace plumaris

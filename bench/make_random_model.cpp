// Writes a GPT-2 model directory with random weights, for benchmarks:
//   plumaris-make-random-model OUT_DIR [layers width heads context vocab] [--dtype F32|F16|BF16]
// The defaults are GPT-2 small's sizes with a Chinese vocabulary of 21128.
#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "chinese_vocab.h"
#include "gpt2_config.h"
#include "safetensors_writer.h"

using namespace plumaris;

// Turns the arguments into one set of sizes and writes config.json, vocab.txt and
// model.safetensors from it, so that the three agree on width, depth and vocabulary. The arguments
// are checked before the directory is created. All tensors are built in memory first and saved in
// one call at the end, so memory must hold the whole model.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string dtype_text = "F32";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dtype" && i + 1 < argc) {
            dtype_text = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    // Seven words are OUT_DIR, five sizes and the precision, which then overrides a --dtype given
    // as well.
    if (args.size() == 7) dtype_text = args[6];  // the older form: the precision last
    // A leading dash is refused so that a mistyped option does not become the directory's name.
    if (args.empty() || args[0].rfind("-", 0) == 0 || (dtype_text != "F32" && dtype_text != "F16" && dtype_text != "BF16")) {
        std::cerr << "usage: " << argv[0] << " OUT_DIR [layers width heads context vocab] [--dtype F32|F16|BF16]\n";
        return 2;
    }
    // Index 0 is OUT_DIR, so sizes can be left off only from the right: "out 2 128" gives 2 layers
    // of width 128 and defaults for the rest.
    const auto number = [&args](std::size_t i, int64_t fallback) { return args.size() > i ? std::stoll(args[i]) : fallback; };
    const std::string out = args[0];
    const int64_t layers = number(1, 12);
    const int64_t width = number(2, 768);
    const int64_t heads = number(3, 12);
    const int64_t context = number(4, 1024);
    const int64_t vocab = number(5, 21128);
    const DType dtype = dtype_text == "F16" ? DType::F16 : dtype_text == "BF16" ? DType::BF16 : DType::F32;
    std::filesystem::create_directories(out);

    GPT2Config config;
    config.n_layer = layers;
    config.n_embd = width;
    config.n_head = heads;
    config.n_inner = 4 * width;
    config.n_ctx = config.n_positions = context;
    config.vocab_size = vocab;
    write_gpt2_config(out + "/config.json", config);
    bench::write_lines(out + "/vocab.txt", bench::chinese_vocab(static_cast<std::size_t>(vocab)));

    // With the seed fixed, the weights depend on the order of the normal() calls below; reordering
    // them changes the values.
    at::manual_seed(0);
    auto normal = [](std::vector<int64_t> shape) { return at::randn(shape) * 0.02; };
    std::vector<std::pair<std::string, at::Tensor>> t = {{"wte.weight", normal({vocab, width})},
                                                         {"wpe.weight", normal({context, width})}};
    for (int64_t i = 0; i < layers; ++i) {
        const std::string p = "h." + std::to_string(i) + ".";
        t.emplace_back(p + "ln_1.weight", at::ones({width}));
        t.emplace_back(p + "ln_1.bias", at::zeros({width}));
        // Weights are shaped input by output. Query, key and value share this matrix, so width 768
        // gives 768 x 2304.
        t.emplace_back(p + "attn.c_attn.weight", normal({width, 3 * width}));
        t.emplace_back(p + "attn.c_attn.bias", at::zeros({3 * width}));
        t.emplace_back(p + "attn.c_proj.weight", normal({width, width}));
        t.emplace_back(p + "attn.c_proj.bias", at::zeros({width}));
        t.emplace_back(p + "ln_2.weight", at::ones({width}));
        t.emplace_back(p + "ln_2.bias", at::zeros({width}));
        // The factor 4 must match n_inner in the config.
        t.emplace_back(p + "mlp.c_fc.weight", normal({width, 4 * width}));
        t.emplace_back(p + "mlp.c_fc.bias", at::zeros({4 * width}));
        t.emplace_back(p + "mlp.c_proj.weight", normal({4 * width, width}));
        t.emplace_back(p + "mlp.c_proj.bias", at::zeros({width}));
    }
    t.emplace_back("ln_f.weight", at::ones({width}));
    t.emplace_back("ln_f.bias", at::zeros({width}));
    // The tensors are drawn before dtype matters, so each precision starts from the same values.
    save_safetensors(out + "/model.safetensors", t, dtype);
    std::cout << "wrote " << out << "\n";
    return 0;
}

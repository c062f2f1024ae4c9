// Writes a GPT-2 model directory with random weights, for benchmarks:
//   plumaris-make-random-model OUT_DIR [layers width heads context vocab dtype]
// The defaults are GPT-2 small's sizes with a Chinese vocabulary of 21128.
#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "chinese_vocab.h"
#include "safetensors_writer.h"

using namespace plumaris;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " OUT_DIR [layers width heads context vocab F32|F16]\n";
        return 2;
    }
    const std::string out = argv[1];
    const int64_t layers = argc > 2 ? std::stoll(argv[2]) : 12;
    const int64_t width = argc > 3 ? std::stoll(argv[3]) : 768;
    const int64_t heads = argc > 4 ? std::stoll(argv[4]) : 12;
    const int64_t context = argc > 5 ? std::stoll(argv[5]) : 1024;
    const int64_t vocab = argc > 6 ? std::stoll(argv[6]) : 21128;
    const DType dtype = argc > 7 && std::string(argv[7]) == "F16" ? DType::F16 : DType::F32;
    std::filesystem::create_directories(out);

    const nlohmann::json config = {{"model_type", "gpt2"}, {"activation_function", "gelu_new"}, {"n_embd", width},
                                   {"n_layer", layers}, {"n_head", heads}, {"n_ctx", context},
                                   {"n_positions", context}, {"vocab_size", vocab}, {"layer_norm_epsilon", 1e-5}};
    std::ofstream(out + "/config.json") << config.dump(2) << "\n";
    bench::write_lines(out + "/vocab.txt", bench::chinese_vocab(static_cast<std::size_t>(vocab)));

    at::manual_seed(0);
    auto normal = [](std::vector<int64_t> shape) { return at::randn(shape) * 0.02; };
    std::vector<std::pair<std::string, at::Tensor>> t = {{"wte.weight", normal({vocab, width})},
                                                         {"wpe.weight", normal({context, width})}};
    for (int64_t i = 0; i < layers; ++i) {
        const std::string p = "h." + std::to_string(i) + ".";
        t.emplace_back(p + "ln_1.weight", at::ones({width}));
        t.emplace_back(p + "ln_1.bias", at::zeros({width}));
        t.emplace_back(p + "attn.c_attn.weight", normal({width, 3 * width}));
        t.emplace_back(p + "attn.c_attn.bias", at::zeros({3 * width}));
        t.emplace_back(p + "attn.c_proj.weight", normal({width, width}));
        t.emplace_back(p + "attn.c_proj.bias", at::zeros({width}));
        t.emplace_back(p + "ln_2.weight", at::ones({width}));
        t.emplace_back(p + "ln_2.bias", at::zeros({width}));
        t.emplace_back(p + "mlp.c_fc.weight", normal({width, 4 * width}));
        t.emplace_back(p + "mlp.c_fc.bias", at::zeros({4 * width}));
        t.emplace_back(p + "mlp.c_proj.weight", normal({4 * width, width}));
        t.emplace_back(p + "mlp.c_proj.bias", at::zeros({width}));
    }
    t.emplace_back("ln_f.weight", at::ones({width}));
    t.emplace_back("ln_f.bias", at::zeros({width}));
    save_safetensors(out + "/model.safetensors", t, dtype);
    std::cout << "wrote " << out << "\n";
    return 0;
}

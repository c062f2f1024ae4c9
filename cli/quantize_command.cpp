/*
 * Writes a copy of a model directory in fewer bits. The --type value picks the route, block
 * quantization for q8_0 and the 16-bit conversion for the other two, and the size of the written
 * weights file is then read back from disk.
 */
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "commands.h"
#include "model_choice.h"
#include "quantize.h"

namespace plumaris::cli {

void add_quantize_command(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "quantize",
        "Write a copy of a model in fewer bits: its weight matrices as 8-bit blocks (q8_0, about a quarter of "
        "float32), or every tensor as float16 or bfloat16 (f16, bf16: half); loaded by the window and every "
        "command like any model");
    const auto model = ModelChoice::add_to(*cmd, "Model directory to quantize");
    auto out = std::make_shared<std::string>();
    auto type = std::make_shared<std::string>("q8_0");
    cmd->add_option("--out", *out, "Directory to write (must not exist)")->required();
    cmd->add_option("--type", *type, "Quantization: q8_0, f16 or bf16")
        ->check(CLI::IsMember({"q8_0", "f16", "bf16"}))
        ->capture_default_str();
    cmd->callback([=] {
        if (*type == "q8_0") {
            quantize_q8_0(model->directory(), *out);
        } else {
            // IsMember has already limited the type, so anything but f16 here is bf16.
            convert_to_16_bits(model->directory(), *out, *type == "f16" ? DType::F16 : DType::BF16);
        }
        // Integer division drops the fraction: 102,900,000 bytes print as 102 MB.
        std::cout << "wrote " << *out << " ("
                  << std::filesystem::file_size(std::filesystem::path(*out) / "model.safetensors") / 1000000
                  << " MB)" << std::endl;
    });
}

}  // namespace plumaris::cli

/*
 * Prints one block per model variant to standard output, in index order. An absent variant gets
 * what is missing, the directory to fill and a command that pulls one; a present one gets its
 * summary, size and source.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "variants.h"
#include "commands.h"
#include "model_choice.h"
#include "variant_info.h"

namespace plumaris::cli {

void add_models_command(CLI::App& app) {
    auto* cmd = app.add_subcommand("models", "List the four model variants: where each is read from and what it holds (family, size, precision, tokenizer)");
    cmd->callback([] {
        for (int i = 0; i < MODEL_VARIANT_COUNT; ++i) {
            const VariantInfo v = describe_variant(i);
            std::cout << v.label << "\n  directory: " << v.directory << "\n";
            if (!v.present) {
                std::cout << "  missing: " << v.missing << "\n  put a model at: " << user_variant_dir(i)
                          << "\n  or pull one: " << pull_command_for(i) << "\n";
                continue;
            }
            char size[64];
            // Megabytes are decimal here: 408,400,000 bytes print as "408.4 MB".
            std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(v.bytes) / 1e6);
            std::cout << "  " << model_summary(v) << "\n  " << size << ", from: " << v.source << "\n";
        }
    });
}

}  // namespace plumaris::cli

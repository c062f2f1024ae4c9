// plumaris-cli: the engine without the window.
#include <CLI/CLI.hpp>

#include <iostream>

#include "command_suggestion.h"
#include "commands.h"
#include "exit_status.h"
#include "hub_error.h"
#include "plumaris_version.h"
#include "sampling.h"

int main(int argc, char** argv) {
    CLI::App app("Plumaris: continue Chinese text with a GPT-2 model, without the window.", "plumaris-cli");
    app.set_version_flag("--version", std::string("plumaris-cli ") + PLUMARIS_VERSION);
    app.require_subcommand(1);
    plumaris::cli::add_tokenize_command(app);
    plumaris::cli::add_score_command(app);
    plumaris::cli::add_generate_command(app);
    plumaris::cli::add_bench_command(app);
    plumaris::cli::add_poem_form_command(app);
    plumaris::cli::add_models_command(app);
    plumaris::cli::add_pull_command(app);
    plumaris::cli::add_quantize_command(app);
    plumaris::cli::add_serve_command(app);
    try {
        plumaris::cli::check_command_name(app, argc, argv);
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end with 0, every usage error with one status.
        return app.exit(e) == 0 ? 0 : plumaris::kExitUsage;
    } catch (const plumaris::GenerationStopped&) {
        std::cerr << "plumaris-cli: stopped" << std::endl;
        return plumaris::kExitInterrupted;
    } catch (const plumaris::hub::DownloadCancelled& e) {
        std::cerr << "plumaris-cli: " << e.what() << std::endl;
        return plumaris::kExitInterrupted;
    } catch (const std::exception& e) {
        std::cerr << "plumaris-cli: " << e.what() << std::endl;
        return plumaris::kExitFailure;
    }
    return 0;
}

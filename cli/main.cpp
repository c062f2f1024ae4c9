// plumaris-cli: the engine without the window.
#include <CLI/CLI.hpp>

#include <iostream>

#include "commands.h"
#include "hub_error.h"
#include "plumaris_version.h"
#include "sampling.h"

int main(int argc, char** argv) {
    CLI::App app("Plumaris: continue Chinese text with a GPT-2 model, without the window.", "plumaris-cli");
    app.set_version_flag("--version", std::string("plumaris-cli ") + PLUMARIS_VERSION);
    // Exactly one subcommand must be named; otherwise parsing fails with a ParseError.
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
    // The subcommands' callbacks run inside parse, so their exceptions arrive here too. The
    // specific types come before std::exception, which would otherwise catch them and return 1.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Requests for help or the version also arrive as a ParseError; exit prints the text and
        // gives the matching status.
        return app.exit(e);
    } catch (const plumaris::GenerationStopped&) {
        std::cerr << "plumaris-cli: stopped" << std::endl;
        // 128 plus 2, the number of SIGINT: the shell convention for a command ended by Ctrl-C.
        return 130;
    } catch (const plumaris::hub::DownloadCancelled& e) {
        std::cerr << "plumaris-cli: " << e.what() << std::endl;
        return 130;
    } catch (const std::exception& e) {
        std::cerr << "plumaris-cli: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// plumaris-cli: the engine without the window.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "command_suggestion.h"
#include "commands.h"
#include "exit_status.h"
#include "hub_error.h"
#include "plumaris_version.h"
#include "sampling.h"

namespace {

int run_command(int argc, char** argv) {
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

// Ends the process with `status` once the command is done. What it wrote
// to standard output is flushed and checked: output that could not be
// written in full (a full disk, a closed pipe) fails the command rather
// than ending it as a success. The libraries' static destructors are
// skipped: they free the tensor library's operator tables and those of the
// many libraries it loads, memory the process gives back whole as it ends,
// and they are a sizeable part of a short command's time. Every file the
// command writes and every thread it starts are closed or joined before it
// returns.
[[noreturn]] void finish(int status) {
    errno = 0;
    std::cout.flush();
    const bool written = static_cast<bool>(std::cout) && std::fflush(stdout) == 0;
    if (!written && status == 0) {
        const int reason = errno;
        std::cerr << "plumaris-cli: the output could not be written in full"
                  << (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()) << std::endl;
        status = plumaris::kExitFailure;
    }
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

int main(int argc, char** argv) { finish(run_command(argc, argv)); }

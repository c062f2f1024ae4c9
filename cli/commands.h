// The subcommands of plumaris-cli. Each adds itself to the application and
// runs from its callback; failures are thrown and reported by main.
#pragma once

namespace CLI {
class App;
}

namespace plumaris::cli {

void add_tokenize_command(CLI::App& app);
void add_score_command(CLI::App& app);
void add_generate_command(CLI::App& app);
void add_bench_command(CLI::App& app);
void add_poem_form_command(CLI::App& app);
void add_models_command(CLI::App& app);
void add_pull_command(CLI::App& app);
void add_quantize_command(CLI::App& app);
void add_serve_command(CLI::App& app);

}  // namespace plumaris::cli

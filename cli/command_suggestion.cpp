/*
 * Checks the first argument against the registered subcommands before the parser runs, so that a
 * mistyped command gets a helpful error. check_command_name gathers the names, nearest_name ranks
 * them by edit_distance, and the result decides between a suggestion and a list of commands. A
 * recognised name or an option returns quietly and is left to the parser.
 */
#include "command_suggestion.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>

namespace plumaris::cli {
namespace {

// Optimal string alignment distance, on bytes (the commands are ASCII).
int edit_distance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i bytes of a and the first j of b; row and column
    // 0 are the cost of deleting or inserting everything.
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped count as one edit, so "ab" to "ba" is 1, not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

}  // namespace

std::string nearest_name(const std::string& typed, const std::vector<std::string>& names) {
    std::string best;
    int best_distance = INT_MAX, second = INT_MAX;
    for (const std::string& name : names) {
        const int d = edit_distance(typed, name);
        if (d < best_distance) {
            // The old best becomes the runner-up. A later name at an equal distance lands in
            // second, which is how a tie shows.
            second = best_distance;
            best_distance = d;
            best = name;
        } else if (d < second) {
            second = d;
        }
    }
    const auto longer = static_cast<int>(std::max(typed.size(), best.size()));
    // "genrate" is 1 from "generate" and 3 <= 8, so it passes; "srv" is 2 from "serve" and 6 > 5,
    // so it does not.
    if (best.empty() || best_distance * 3 > longer || second == best_distance) return {};
    return best;
}

void check_command_name(const CLI::App& app, int argc, const char* const* argv) {
    if (argc < 2 || argv[1][0] == '-') return;
    const std::string typed = argv[1];
    std::vector<std::string> names;
    // The filter makes CLI11 return the registered subcommands; without one it returns those
    // already parsed, and nothing has been parsed yet.
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (command->get_name().empty()) continue;  // an option group
        if (command->check_name(typed)) return;
        names.push_back(command->get_name());
    }
    const std::string near = nearest_name(typed, names);
    std::string message = "Unknown command '" + typed + "'; ";
    if (!near.empty()) {
        message += "did you mean '" + near + "'?";
    } else {
        message += "the commands are";
        for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", " : " ") + names[i];
    }
    throw CLI::ExtrasError(message, CLI::ExitCodes::ExtrasError);
}

}  // namespace plumaris::cli

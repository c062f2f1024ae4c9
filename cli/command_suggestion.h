// The subcommand a mistyped name most likely meant.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace plumaris::cli {

// The name among `names` nearest to `typed` by edit distance (insertions,
// deletions, substitutions and swaps of neighbours, one each), when it is
// near enough to be a typing slip: at most a third of the longer name's
// length, and at least one edit fewer than any other. Else empty.
std::string nearest_name(const std::string& typed, const std::vector<std::string>& names);

// Throws CLI::ExtrasError when the first argument is neither an option nor
// one of `app`'s subcommands: "Unknown command 'genrate'; did you mean
// 'generate'?", or naming the commands when none is near.
void check_command_name(const CLI::App& app, int argc, const char* const* argv);

}  // namespace plumaris::cli

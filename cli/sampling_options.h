// The command line's sampling options, built from the sampling record
// (sampling_settings.h): its defaults, its bounds and its two sampler names.
#pragma once

#include <CLI/CLI.hpp>

#include "arg.h"
#include "sampling_settings.h"

namespace plumaris::cli {

// A check of a numeric option against `bounds`, refusing what the server
// refuses with the same words ("Value 1.5 not in range 0 to 1").
CLI::Validator within(const SettingBounds& bounds);

// --temperature, --top-k, --top-p, --repetition-penalty, and the sampler:
// --sampler standard|cached, or --fast for the cached one.
void add_sampling_options(CLI::App& cmd, Arg& settings);

}  // namespace plumaris::cli

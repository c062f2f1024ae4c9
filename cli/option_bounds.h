// The bounds of the commands' numeric options (the sampling settings' are
// the sampling record's, sampling_settings.h). CLI11 checks them as the
// command line is read, so a value out of bounds is a usage error whose
// message names the option and its range.
#pragma once

namespace plumaris::cli {

inline constexpr int kMaxLength = 100000;   // new tokens per sample (the standard sampler slides its window)
inline constexpr int kMaxSamples = 1000;    // samples of one run
inline constexpr int kMaxRounds = 1000;     // bench rounds
inline constexpr int kMaxPromptPositions = 100000;  // the server's prompt positions between two steps

}  // namespace plumaris::cli

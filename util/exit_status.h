// The exit statuses of the Plumaris programs, as their manual pages list them.
#pragma once

namespace plumaris {

inline constexpr int kExitFailure = 1;       // the command ran and failed; the message says why
inline constexpr int kExitUsage = 2;         // the command line is wrong: an unknown command or option, a
                                             // missing or conflicting option, a value out of its bounds
inline constexpr int kExitInterrupted = 130; // stopped by an interrupt (Ctrl-C)

}  // namespace plumaris

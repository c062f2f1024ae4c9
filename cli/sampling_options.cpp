/*
 * Binds the sampling options straight to the fields of the caller's Arg, which must therefore
 * outlive the parsing. Each numeric option takes its flag and its range from the same bounds
 * record and is checked through within.
 */
#include "sampling_options.h"

#include <cstdlib>

namespace plumaris::cli {

// The bounds are captured by value, so the validator does not depend on the argument's lifetime.
// CLI11 takes an empty result as a pass and any other text as the error message.
CLI::Validator within(const SettingBounds& bounds) {
    return CLI::Validator(
        [bounds](std::string& input) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(input.c_str(), &end);
            // Text that is no number is left to the option's own conversion, which says so.
            if (end == input.c_str() || *end != '\0') return {};
            return out_of_bounds(bounds, value);
        },
        "NUMBER in [" + bound_text(bounds.low) + " - " + bound_text(bounds.high) + "]");
}

void add_sampling_options(CLI::App& cmd, Arg& s) {
    cmd.add_option(kTemperatureBounds.flag, s.temperature, "Divisor of the logits (below 0.001: the likeliest token)")
        ->capture_default_str()
        ->check(within(kTemperatureBounds));
    cmd.add_option(kTopKBounds.flag, s.topk, "Keep the k most likely tokens (0: all)")
        ->capture_default_str()
        ->check(within(kTopKBounds));
    cmd.add_option(kTopPBounds.flag, s.topp, "Nucleus bound (0 or 1: off)")->capture_default_str()->check(within(kTopPBounds));
    cmd.add_option(kRepetitionPenaltyBounds.flag, s.repetition_penalty, "Divisor of the logits of tokens already present")
        ->capture_default_str()
        ->check(within(kRepetitionPenaltyBounds));
    // Both this option and --fast write fast_pattern, hence the exclusion below: otherwise the two
    // could contradict each other. IsMember leaves no third name that would silently mean the
    // standard sampler.
    auto* sampler = cmd.add_option_function<std::string>(
                           "--sampler", [&s](const std::string& name) { s.fast_pattern = name == kCachedSamplerName; },
                           std::string("The sampler: ") + kStandardSamplerName + " (a window sliding past the "
                               "context, the penalty, no [UNK]) or " + kCachedSamplerName +
                               " (quicker; stops at the end of the context)")
                       ->check(CLI::IsMember({kStandardSamplerName, kCachedSamplerName}));
    cmd.add_flag("--fast", s.fast_pattern, "The cached sampler, as --sampler cached")->excludes(sampler);
}

}  // namespace plumaris::cli

// How the next token of a sample is drawn: the one record of the sampling
// settings, each with its default (the member's initialiser), the values it
// takes (its bounds below) and what it does. The run's settings (Arg), the
// window's settings and its dialog, the command line's options and the
// server's request reader all take their defaults and bounds from here, so
// a value one of them takes the others take too.
#pragma once

#include <cstdint>
#include <string>

namespace plumaris {

struct SamplingSettings {
    // Divides the logits: below 1 the samples keep to likely tokens, above 1
    // they take more chances. Below kGreedyBelow (0 among them) the likeliest
    // token is taken (effective_sampling).
    double temperature = 1.0;
    // Only the k likeliest tokens are drawn from; 0, or a k at or above the
    // vocabulary's size, draws from all of them.
    int64_t top_k = 8;
    // Only the likeliest tokens that together make up this share of the
    // probability are drawn from; 0 (or 1) sets no such bound.
    double top_p = 0.0;
    // Divides the logits of the ids already in the sample, prompt included
    // (the standard sampler; 1 changes nothing).
    double repetition_penalty = 1.0;
    // The cached sampler ("cached"): each step feeds one token through the
    // key/value cache; no penalty, no [UNK] exclusion, and it stops at the
    // end of the model's context. Otherwise the standard sampler
    // ("standard"), whose window of the last n_ctx - 1 tokens slides on.
    bool cached_sampler = false;
};

// The settings every program starts from.
inline constexpr SamplingSettings kSamplingDefaults{};

// The values a numeric setting takes, both ends included.
struct SettingBounds {
    const char* key;   // its name in requests and in saved settings
    const char* flag;  // its command-line option
    double low;
    double high;
};

inline constexpr SettingBounds kTemperatureBounds{"temperature", "--temperature", 0.0, 100.0};
// Any k at or above the vocabulary's size keeps every token, so the bound
// only keeps out numbers no vocabulary reaches.
inline constexpr SettingBounds kTopKBounds{"top_k", "--top-k", 0.0, 1000000.0};
inline constexpr SettingBounds kTopPBounds{"top_p", "--top-p", 0.0, 1.0};
inline constexpr SettingBounds kRepetitionPenaltyBounds{"repetition_penalty", "--repetition-penalty", 0.01, 100.0};
inline constexpr SettingBounds SAMPLING_BOUNDS[] = {kTemperatureBounds, kTopKBounds, kTopPBounds,
                                                    kRepetitionPenaltyBounds};

// Temperatures below this (0 among them) take the likeliest token: dividing
// the logits by them would leave the range of floats (inf, then NaN), and
// any positive temperature this small draws the same tokens.
inline constexpr double kGreedyBelow = 1e-3;

// The names of the two samplers where settings are written out.
inline constexpr const char* kStandardSamplerName = "standard";
inline constexpr const char* kCachedSamplerName = "cached";

// Empty when `value` lies within `bounds`, else what is wrong, as the
// command line and the server both say it: "Value 1.5 not in range 0 to 1".
std::string out_of_bounds(const SettingBounds& bounds, double value);

// A bound as it is written in messages and help: 0.01, 1000000.
std::string bound_text(double value);

// The settings as the samplers take them: a temperature below kGreedyBelow
// becomes top-k 1 at temperature 1 (the likeliest token), and top-p 1 (every
// token) no nucleus bound at all.
SamplingSettings effective_sampling(SamplingSettings settings);

}  // namespace plumaris

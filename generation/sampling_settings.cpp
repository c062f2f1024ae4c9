/*
 * Words and normalises the numeric sampling settings; each function works on its arguments alone
 * and keeps no state.
 */
#include "sampling_settings.h"

#include <cstdio>

namespace plumaris {

std::string bound_text(double value) {
    // Fifteen significant digits print 0.01 as 0.01, and the longest such text, 22 characters as
    // in -1.23456789012345e-308, fits.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

std::string out_of_bounds(const SettingBounds& bounds, double value) {
    // Written so that NaN is out of bounds too.
    if (value >= bounds.low && value <= bounds.high) return {};
    return "Value " + bound_text(value) + " not in range " + bound_text(bounds.low) + " to " + bound_text(bounds.high);
}

SamplingSettings effective_sampling(SamplingSettings settings) {
    if (settings.temperature < kGreedyBelow) {
        settings.temperature = 1.0;
        settings.top_k = 1;
    }
    if (settings.top_p >= 1.0) settings.top_p = 0.0;
    return settings;
}

}  // namespace plumaris

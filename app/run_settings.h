// What the writer chooses about the samples beyond the form's length: the
// sampling settings, how many samples a run makes, the seed and what the
// model reads of the draft. Saved with the draft.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>

#include "sampling_settings.h"

struct RunSettings {
    // The sampling settings, as the sampling record defines them (what each
    // does, its default, its bounds: sampling_settings.h).
    double temperature = plumaris::kSamplingDefaults.temperature;
    int top_k = static_cast<int>(plumaris::kSamplingDefaults.top_k);
    double top_p = plumaris::kSamplingDefaults.top_p;
    double repetition_penalty = plumaris::kSamplingDefaults.repetition_penalty;
    bool cached_sampler = plumaris::kSamplingDefaults.cached_sampler;
    int samples = 4;                  // samples a run makes, 1 to 8
    bool fixed_seed = false;          // the same seed every run, for repeatable samples
    uint64_t seed = 1;                // the seed when fixed
    bool whole_draft = false;         // the model reads the end of the whole draft, not its last line
    int threads = 0;                  // compute threads, 1 to 256 (0: one per physical core); the samples stay the same

    bool operator==(const RunSettings& other) const;
    bool operator!=(const RunSettings& other) const { return !(*this == other); }

    // The three presets offered beside "restore defaults".
    static RunSettings careful();
    static RunSettings balanced();  // the defaults
    static RunSettings bold();

    QJsonObject to_json() const;
    // Values missing or outside the sampling record's bounds keep their defaults.
    static RunSettings from_json(const QJsonObject& json);
    // One line for a row's tooltip and the status bar.
    QString summary() const;
    // The flags of `plumaris-cli generate` that make the same samples: those
    // of the settings that differ from the defaults, --seed when it is fixed,
    // --read draft when the model reads the whole draft, and --threads
    // when it is set.
    QStringList command_flags() const;
};

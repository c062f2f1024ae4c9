// What the writer chooses about the samples beyond the form's length: the
// sampling settings, how many samples a run makes, the seed and what the
// model reads of the draft. Saved with the draft.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>

struct RunSettings {
    double temperature = 1.0;         // divides the logits: below 1 safer, above 1 bolder
    int top_k = 8;                    // only the k likeliest tokens are drawn from (0: all)
    double top_p = 0.0;               // only the likeliest tokens making up this share (0: off)
    double repetition_penalty = 1.0;  // divides the logits of tokens already in the text
    bool cached_sampler = false;      // the cached sampler instead of the window's standard one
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
    // Values missing or out of range keep their defaults.
    static RunSettings from_json(const QJsonObject& json);
    // One line for a row's tooltip and the status bar.
    QString summary() const;
    // The flags of `plumaris-cli generate` that make the same samples: those
    // of the settings that differ from the defaults, --seed when it is fixed,
    // --read draft when the model reads the whole draft, and --threads
    // when it is set.
    QStringList command_flags() const;
};

/*
 * Compares run settings, supplies the presets and turns a RunSettings into three forms: JSON, a
 * translated line for people and command-line flags. to_json and from_json form a pair that has to
 * agree on keys and on the words stored for the sampler and the reading mode. Defaults come from a
 * freshly constructed RunSettings, which the presets modify, from_json falls back on and
 * command_flags compares with.
 */
#include "run_settings.h"

#include <QtCore/QCoreApplication>


// Doubles are compared exactly, without a tolerance. A field added to the struct has to be added
// here by hand, or two settings that differ only in it count as equal.
bool RunSettings::operator==(const RunSettings& o) const {
    return temperature == o.temperature && top_k == o.top_k && top_p == o.top_p &&
           repetition_penalty == o.repetition_penalty && cached_sampler == o.cached_sampler && samples == o.samples &&
           fixed_seed == o.fixed_seed && seed == o.seed && whole_draft == o.whole_draft && threads == o.threads;
}

// top_p is left at its default, as is everything else not set here.
RunSettings RunSettings::careful() {
    RunSettings s;
    s.temperature = 0.7;
    s.top_k = 5;
    s.repetition_penalty = 1.2;
    return s;
}

RunSettings RunSettings::balanced() { return RunSettings{}; }

RunSettings RunSettings::bold() {
    RunSettings s;
    s.temperature = 1.3;
    s.top_k = 40;
    s.top_p = 0.95;
    return s;
}

// The seed is written as a string because a JSON number is read back as a double, which is exact
// only up to 2^53: 9007199254740993 would return as 9007199254740992.
QJsonObject RunSettings::to_json() const {
    return QJsonObject{{plumaris::kTemperatureBounds.key, temperature},
                       {plumaris::kTopKBounds.key, top_k},
                       {plumaris::kTopPBounds.key, top_p},
                       {plumaris::kRepetitionPenaltyBounds.key, repetition_penalty},
                       {"sampler", cached_sampler ? plumaris::kCachedSamplerName : plumaris::kStandardSamplerName},
                       {"samples", samples},
                       {"fixed_seed", fixed_seed},
                       {"seed", QString::number(seed)},
                       {"read", whole_draft ? "draft" : "last-line"},
                       {"threads", threads}};
}

RunSettings RunSettings::from_json(const QJsonObject& json) {
    RunSettings s;
    const auto number = [&json](const char* key, double low, double high, double fallback) {
        const double v = json.value(key).toDouble(fallback);
        return v >= low && v <= high ? v : fallback;
    };
    const auto setting = [&number](const plumaris::SettingBounds& bounds, double fallback) {
        return number(bounds.key, bounds.low, bounds.high, fallback);
    };
    s.temperature = setting(plumaris::kTemperatureBounds, s.temperature);
    s.top_k = static_cast<int>(setting(plumaris::kTopKBounds, s.top_k));
    s.top_p = setting(plumaris::kTopPBounds, s.top_p);
    s.repetition_penalty = setting(plumaris::kRepetitionPenaltyBounds, s.repetition_penalty);
    // A missing or unknown name selects the standard sampler.
    s.cached_sampler = json.value("sampler").toString() == QLatin1String(plumaris::kCachedSamplerName);
    // The range is checked before the cast drops the fraction, so 7.9 gives 7 while 8.5 falls back
    // to 4.
    s.samples = static_cast<int>(number("samples", 1, 8, s.samples));
    s.fixed_seed = json.value("fixed_seed").toBool(false);
    bool ok = false;
    // An empty, negative or non-numeric string leaves ok false, and the seed keeps its default of
    // 1.
    const uint64_t seed = json.value("seed").toString().toULongLong(&ok);
    if (ok) s.seed = seed;
    s.whole_draft = json.value("read").toString() == QLatin1String("draft");
    s.threads = static_cast<int>(number("threads", 0, 256, s.threads));
    return s;
}

QString RunSettings::summary() const {
    QString out = QCoreApplication::translate("RunSettings",
                                              "temperature %1, top-k %2, top-p %3, penalty %4, %5 sampler, %6 samples")
                      .arg(temperature)
                      .arg(top_k)
                      .arg(top_p)
                      .arg(repetition_penalty)
                      .arg(cached_sampler ? QCoreApplication::translate("RunSettings", "cached")
                                          : QCoreApplication::translate("RunSettings", "standard"))
                      .arg(samples);
    out += QStringLiteral(", ") + (fixed_seed ? QCoreApplication::translate("RunSettings", "seed %1").arg(seed)
                                              : QCoreApplication::translate("RunSettings", "new seed"));
    out += QStringLiteral(", ") + (whole_draft ? QCoreApplication::translate("RunSettings", "reads the whole draft")
                                               : QCoreApplication::translate("RunSettings", "reads the last line"));
    return out;
}

QStringList RunSettings::command_flags() const {
    const RunSettings defaults;
    QStringList flags;
    const auto number = [&](const char* flag, double value, double standard) {
        // With 6 samples this adds "--samples 6"; with the default 4 it adds nothing.
        if (value != standard) flags << QString::fromLatin1(flag) << QString::number(value);
    };
    number(plumaris::kTemperatureBounds.flag, temperature, defaults.temperature);
    number(plumaris::kTopKBounds.flag, top_k, defaults.top_k);
    number(plumaris::kTopPBounds.flag, top_p, defaults.top_p);
    number(plumaris::kRepetitionPenaltyBounds.flag, repetition_penalty, defaults.repetition_penalty);
    if (cached_sampler) flags << QStringLiteral("--fast");
    number("--samples", samples, defaults.samples);
    if (threads != 0) flags << QStringLiteral("--threads") << QString::number(threads);
    // The seed does not go through the helper above, which takes a double and prints six
    // significant digits: 1234567 would come out as 1.23457e+06.
    if (fixed_seed) flags << QStringLiteral("--seed") << QString::number(seed);
    if (whole_draft) flags << QStringLiteral("--read") << QStringLiteral("draft");
    return flags;
}

/*
 * Reads and writes the window's state as one JSON object. load() checks the whole file before it
 * hands anything out, and remembers the keys it does not know; save() starts from those and lays
 * the current state over them. So load() has to run before the first save(), or the unknown keys
 * of an existing file are dropped. A refusal, set by load() or from outside, turns every later
 * save() into an error.
 */
#include "draft_store.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "whole_file.h"

namespace {

constexpr int kFormat = 1;

// The keys read_state() handles itself; whatever is not listed counts as unknown and is written
// back. A new key has to be added here as well: save() leaves some keys out when they are empty,
// and an unlisted one would then return with its old value.
const QStringList kKeys{"format", "draft", "rows", "variant", "length", "next_number", "settings", "view"};
const QStringList kRowKeys{"label", "text", "continuation", "prompt", "settings", "run_start"};

QJsonObject without(QJsonObject o, const QStringList& keys) {
    for (const QString& key : keys) o.remove(key);
    return o;
}

// The line break keeps the parts apart: label "1" with text "23" and label "12" with text "3" get
// different keys. Rows equal in both label and text share one entry, and the last one read wins.
QString row_key(const QString& label, const QString& text) { return label + QLatin1Char('\n') + text; }

// What a file holds besides the state this version reads.
struct Unknown {
    QJsonObject top;
    // The whole settings object as read, not just its unknown keys; save() overwrites the ones it
    // knows.
    QJsonObject settings;
    QHash<QString, QJsonObject> rows;
};

// Works on a local state and assigns `out` only at the end, so a file rejected halfway leaves the
// caller's state untouched. `unknown` may be partly filled by then, and load() drops it on
// failure.
bool read_state(const QByteArray& bytes, DraftState& out, Unknown& unknown) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
    const QJsonObject o = doc.object();
    // toInt() gives 0 for a missing or non-numeric value, so a file without a format is turned
    // down like one of another format.
    if (o.value("format").toInt() != kFormat || !o.value("draft").isString() || !o.value("rows").isArray()) {
        return false;
    }
    DraftState s;
    s.draft = o.value("draft").toString();
    for (const auto& row : o.value("rows").toArray()) {
        const QJsonObject r = row.toObject();
        // An entry that is no object becomes an empty one and fails here. One bad row rejects the
        // whole file, so that it is set aside rather than restored with gaps.
        if (!r.value("label").isString() || !r.value("text").isString()) return false;
        DraftRow read{r.value("label").toString(), r.value("text").toString(), r.value("continuation").toString(),
                      r.value("prompt").toString(), r.value("settings").toString()};
        const QJsonObject extra = without(r, kRowKeys);
        if (!extra.isEmpty()) unknown.rows.insert(row_key(read.label, read.text), extra);
        // Files written before runs had headers: a run starts where the settings shown change.
        read.run_start = r.contains("run_start")
                             ? r.value("run_start").toBool()
                             : !read.settings.isEmpty() && (s.rows.isEmpty() || s.rows.back().settings != read.settings);
        // Appended last, because the rule above compares with the row before through
        // s.rows.back(). Without stored flags, rows with settings A, A, B and none get true,
        // false, true, false.
        s.rows.append(read);
    }
    // The default of -1 stands for missing or not a whole number, which the check below rejects; 0
    // is a valid value.
    s.variant = o.value("variant").toInt(-1);
    s.length_index = o.value("length").toInt(-1);
    s.next_number = o.value("next_number").toInt(-1);
    s.settings = o.value("settings").toObject();
    s.view = o.value("view").toObject();
    if (s.variant < 0 || s.length_index < 0 || s.next_number < 0) return false;
    out = s;
    unknown.top = without(o, kKeys);
    unknown.settings = s.settings;
    return true;
}

}  // namespace

QString DraftStore::default_path() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/plumaris/state.json");
}

DraftStore::DraftStore(QString path) : path_(std::move(path)) {}

DraftStore::Loaded DraftStore::load(DraftState& state, QString* kept_aside, QString* aside_error) {
    QFile file(path_);
    if (!file.exists()) return Loaded::Fresh;
    Unknown unknown;
    bool ok = file.open(QIODevice::ReadOnly);
    if (ok) ok = read_state(file.readAll(), state, unknown);
    file.close();
    if (ok) {
        unknown_ = unknown.top;
        loaded_settings_ = unknown.settings;
        unknown_rows_ = unknown.rows;
        return Loaded::Restored;
    }
    const QString aside =
        path_ + QStringLiteral(".damaged-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // QFile::rename() does not replace an existing file. A second damaged file within the same
    // second would get the same name, fail here and lead to the refusal below.
    if (file.rename(aside)) {
        if (kept_aside) *kept_aside = aside;
    } else {
        // Still in place: a save would destroy what may yet be recovered.
        if (kept_aside) kept_aside->clear();
        if (aside_error) *aside_error = file.errorString();
        refuse_saving(QCoreApplication::translate(
            "DraftStore", "it holds saved work that could not be read, and Plumaris does not write over it"));
    }
    return Loaded::Damaged;
}

bool DraftStore::save(const DraftState& state, QString* error) const {
    if (!refusal_.isEmpty()) {
        if (error) *error = refusal_;
        return false;
    }
    QJsonArray rows;
    for (const auto& row : state.rows) {
        // A newer version's keys, as read, then this version's.
        QJsonObject r = unknown_rows_.value(row_key(row.label, row.text));
        r.insert("label", row.label);
        r.insert("text", row.text);
        if (!row.continuation.isEmpty()) r.insert("continuation", row.continuation);
        if (!row.prompt.isEmpty()) r.insert("prompt", row.prompt);
        if (!row.settings.isEmpty()) r.insert("settings", row.settings);
        // Written even when false: a row without this key is taken for an older file's, and its
        // run start is worked out from the settings instead.
        r.insert("run_start", row.run_start);
        rows.append(r);
    }
    QJsonObject o = unknown_;
    const std::initializer_list<std::pair<QString, QJsonValue>> known{
        {"format", kFormat},           {"draft", state.draft},
        {"rows", rows},                {"variant", state.variant},
        {"length", state.length_index}, {"next_number", state.next_number}};
    for (const auto& [key, value] : known) o.insert(key, value);
    // Current values win over loaded ones: loaded {a: 1, b: 2} with current {a: 3} writes {a: 3,
    // b: 2}. A key absent from the current settings therefore keeps its loaded value.
    QJsonObject settings = loaded_settings_;
    for (auto it = state.settings.begin(); it != state.settings.end(); ++it) settings.insert(it.key(), it.value());
    if (!settings.isEmpty()) o.insert("settings", settings);
    if (!state.view.isEmpty()) o.insert("view", state.view);
    QDir().mkpath(QFileInfo(path_).absolutePath());
    const QString reason = write_whole_file(path_, QJsonDocument(o).toJson(QJsonDocument::Compact));
    if (!reason.isEmpty() && error) *error = reason;
    return reason.isEmpty();
}

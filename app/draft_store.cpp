/*
 * Turns the window's state into one JSON object and back. save() writes what read_state() expects,
 * so a field added to one needs its counterpart in the other. load() reports a file that
 * read_state() refuses as damaged and moves it out of the way, since the next save() would
 * otherwise replace it.
 */
#include "draft_store.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>

namespace {

// Written by save() and compared by read_state(). A missing number reads as 0 and is refused like
// any other mismatch.
constexpr int kFormat = 1;

bool read_state(const QByteArray& bytes, DraftState& out) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
    const QJsonObject o = doc.object();
    if (o.value("format").toInt() != kFormat || !o.value("draft").isString() || !o.value("rows").isArray()) {
        return false;
    }
    // Filled separately and copied to out at the very end, so a file that fails halfway leaves the
    // caller's state untouched.
    DraftState s;
    s.draft = o.value("draft").toString();
    for (const auto& row : o.value("rows").toArray()) {
        const QJsonObject r = row.toObject();
        if (!r.value("label").isString() || !r.value("text").isString()) return false;
        // A missing continuation or settings text becomes an empty string, whereas a missing label
        // or text refuses the whole file. Where run_start is missing it is worked out from the
        // rows before: settings A, A, B give true, false, true, and a row without settings gives
        // false.
        DraftRow read{r.value("label").toString(), r.value("text").toString(), r.value("continuation").toString(),
                      r.value("settings").toString()};
        // Files written before runs had headers: a run starts where the settings shown change.
        read.run_start = r.contains("run_start")
                             ? r.value("run_start").toBool()
                             : !read.settings.isEmpty() && (s.rows.isEmpty() || s.rows.back().settings != read.settings);
        s.rows.append(read);
    }
    // The default of -1 stands for a missing or non-numeric value, and the check below refuses
    // anything negative.
    s.variant = o.value("variant").toInt(-1);
    s.length_index = o.value("length").toInt(-1);
    s.next_number = o.value("next_number").toInt(-1);
    s.settings = o.value("settings").toObject();
    if (s.variant < 0 || s.length_index < 0 || s.next_number < 0) return false;
    out = s;
    return true;
}

}  // namespace

QString DraftStore::default_path() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/plumaris/state.json");
}

DraftStore::DraftStore(QString path) : path_(std::move(path)) {}

DraftStore::Loaded DraftStore::load(DraftState& state, QString* kept_aside) const {
    QFile file(path_);
    if (!file.exists()) return Loaded::Fresh;
    bool ok = file.open(QIODevice::ReadOnly);
    if (ok) ok = read_state(file.readAll(), state);
    file.close();
    if (ok) return Loaded::Restored;
    const QString aside =
        path_ + QStringLiteral(".damaged-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QFile::rename(path_, aside);
    if (kept_aside) *kept_aside = aside;
    return Loaded::Damaged;
}

bool DraftStore::save(const DraftState& state, QString* error) const {
    QJsonArray rows;
    for (const auto& row : state.rows) {
        QJsonObject r{{"label", row.label}, {"text", row.text}};
        if (!row.continuation.isEmpty()) r.insert("continuation", row.continuation);
        if (!row.settings.isEmpty()) r.insert("settings", row.settings);
        // Written even when false, so that read_state() takes the value as it is and does not work
        // it out from the settings.
        r.insert("run_start", row.run_start);
        rows.append(r);
    }
    QJsonObject o{{"format", kFormat},           {"draft", state.draft},
                  {"rows", rows},                {"variant", state.variant},
                  {"length", state.length_index}, {"next_number", state.next_number}};
    if (!state.settings.isEmpty()) o.insert("settings", state.settings);
    // The result is not looked at here: if the directory cannot be made, opening the file below
    // fails and gives the reason.
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);  // a temporary file beside it, renamed into place on commit
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) < 0 ||
        !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

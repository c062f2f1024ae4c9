// What the writer has in the window (the draft, the samples, the chosen
// variant and length), kept in one file under the user's state directory so
// that closing the window, a crash or a power cut loses nothing.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QVector>

// One row of the results list.
struct DraftRow {
    QString label;
    QString text;          // the whole sample, prompt included, as the tokenizer read it
    QString continuation;  // the text of the sample's new tokens only; empty when not known
    QString prompt;        // the writer's prompt as typed, which the new tokens continue; empty when not known
    QString settings;      // the settings of the run that wrote it, as shown; empty when not known
    bool run_start = false;  // the first row of its run, which carries the run's header
};

struct DraftState {
    QString draft;                            // the editor's text
    QVector<DraftRow> rows;                   // the results list
    int variant = 0;                          // the variant selector's index
    int length_index = 0;                     // the length selector's index
    int next_number = 0;                      // the number of the next label
    QJsonObject settings;                     // the run settings (RunSettings::to_json)
    QJsonObject view;                         // how the window shows the work (WindowView::to_json)
};

class DraftStore {
public:
    // $XDG_STATE_HOME/plumaris/state.json (~/.local/state/... when unset or relative).
    static QString default_path();

    explicit DraftStore(QString path);
    const QString& path() const { return path_; }

    enum class Loaded { Fresh, Restored, Damaged };
    // Reads the saved state into `state`. A missing file gives Fresh; an
    // unreadable or damaged one is renamed aside (its new name in
    // `kept_aside`) and gives Damaged; `state` is then left as it was. When
    // the rename fails, `kept_aside` is empty, the reason is in
    // `aside_error`, and the store saves nothing over the damaged file.
    // Keys of the file this version does not know (a newer version's) are
    // remembered and written back by every save.
    Loaded load(DraftState& state, QString* kept_aside = nullptr, QString* aside_error = nullptr);

    // Writes the whole state to a temporary file and renames it into place
    // (write_whole_file), so the file always holds one whole state: a save
    // that fails leaves the previous one as it was. Returns false (with the
    // reason in `error`) when it cannot.
    bool save(const DraftState& state, QString* error = nullptr) const;

    // From now on `save` writes nothing and gives `reason` as its error
    // (the file is another window's, or could not be moved aside).
    void refuse_saving(const QString& reason) { refusal_ = reason; }

private:
    QString path_;
    QString refusal_;
    QJsonObject unknown_;                      // top-level keys read that this version does not know
    QJsonObject loaded_settings_;              // the settings as read, unknown keys included
    QHash<QString, QJsonObject> unknown_rows_;  // a row's unknown keys, by its label and text
};

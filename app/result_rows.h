// The results list's rows: what each row holds besides its label (the
// sample, its new text, its run), how a sample becomes a labelled row and
// an entry of the results map, and the rows as the saved state and an
// export take them.
#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVector>

#include "draft_store.h"

class QListWidget;
class QListWidgetItem;

// One row as an export writes it.
struct ExportedRow {
    QString label;
    QString run;             // the time, variant and settings of the run that wrote it
    QString text;            // the sample
    bool starts_run = true;  // the first row of its run in the list
};

class ResultRows {
public:
    // The whole sample is the row's Qt::UserRole; the text of its new
    // tokens, what continuing adds to the draft, this role.
    static constexpr int kContinuationRole = Qt::UserRole + 1;
    // The writer's prompt as typed (capitals, spaces and all), which the new text continues.
    static constexpr int kPromptRole = Qt::UserRole + 3;

    // `dict` is the results map: label → sample, entries never removed.
    ResultRows(QListWidget* list, QMap<QString, QString>& dict);

    // Appends the row of a finished sample, labelled "Item", the number of
    // samples received so far and the sample's first 16 characters (line
    // feeds removed). `prompt` is the prompt as the tokenizer read it, with
    // which the sample begins, `typed` the same as the writer typed it;
    // `run` the run's time, variant and settings.
    QListWidgetItem* add_sample(const QString& sample, const QString& prompt, const QString& typed, const QString& run,
                                bool starts_run);

    // The rows of the saved state, and the rows as the state keeps them.
    void restore(const QVector<DraftRow>& rows);
    QVector<DraftRow> draft_rows() const;
    // The number of the next label.
    int next_number() const { return next_number_; }
    void set_next_number(int number) { next_number_ = number; }

    // The sample as the model read and wrote it (the pane's text, by default).
    static QString sample(const QListWidgetItem* item);
    // The writer's prompt as typed followed by the new text, what copy and
    // export give; the sample when either is not known.
    static QString writer_text(const QListWidgetItem* item);
    // Whether writer_text has the prompt as typed, and the two parts.
    static bool has_typed_prompt(const QListWidgetItem* item);
    static QString typed_prompt(const QListWidgetItem* item);
    static QString new_text(const QListWidgetItem* item);
    // The beginning of the row's new text on one line, which the list shows
    // after the label so that rows with equal labels can be told apart;
    // empty when the new text is not known.
    static QString preview(const QString& new_text);
    static ExportedRow exported(const QListWidgetItem* item);

private:
    QListWidget* list_;
    QMap<QString, QString>& dict_;
    int next_number_ = 0;
};

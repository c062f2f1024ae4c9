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

    // `dict` is the results map: label → sample, entries never removed.
    ResultRows(QListWidget* list, QMap<QString, QString>& dict);

    // Appends the row of a finished sample, labelled "Item", the number of
    // samples received so far and the sample's first 16 characters (line
    // feeds removed). `prompt` is the prompt as the tokenizer read it, with
    // which the sample begins; `run` the run's time, variant and settings.
    QListWidgetItem* add_sample(const QString& sample, const QString& prompt, const QString& run, bool starts_run);

    // The rows of the saved state, and the rows as the state keeps them.
    void restore(const QVector<DraftRow>& rows);
    QVector<DraftRow> draft_rows() const;
    // The number of the next label.
    int next_number() const { return next_number_; }
    void set_next_number(int number) { next_number_ = number; }

    static QString sample(const QListWidgetItem* item);
    static ExportedRow exported(const QListWidgetItem* item);

private:
    QListWidget* list_;
    QMap<QString, QString>& dict_;
    int next_number_ = 0;
};

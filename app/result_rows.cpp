#include "result_rows.h"

#include <QtWidgets/QListWidget>

#include "run_groups.h"

ResultRows::ResultRows(QListWidget* list, QMap<QString, QString>& dict) : list_(list), dict_(dict) {}

QListWidgetItem* ResultRows::add_sample(const QString& sample, const QString& prompt, const QString& typed,
                                        const QString& run, bool starts) {
    // The number counts every sample received, so each label is new even
    // when the text starts the same way; the row keeps its own text, so two
    // rows with equal labels still show their own samples.
    const std::u32string head = sample.toStdU32String().substr(0, 16);
    QString label = QStringLiteral("Item") + QString::number(next_number_++) + QString::fromStdU32String(head);
    label.remove(QLatin1Char('\n'));
    dict_.insert(label, sample);
    auto* item = new QListWidgetItem(label, list_);
    item->setData(Qt::UserRole, sample);
    item->setToolTip(run);
    set_starts_run(item, starts);
    // What the sample adds to the prompt: the text after the prompt as the
    // tokenizer read it (lower case, [UNK] for what it does not know).
    if (sample.startsWith(prompt)) {
        item->setData(kContinuationRole, sample.mid(prompt.size()));
        if (!typed.isEmpty()) item->setData(kPromptRole, typed);
    }
    return item;
}

void ResultRows::restore(const QVector<DraftRow>& rows) {
    for (const auto& row : rows) {
        dict_.insert(row.label, row.text);
        auto* item = new QListWidgetItem(row.label, list_);
        item->setData(Qt::UserRole, row.text);
        if (!row.continuation.isEmpty()) item->setData(kContinuationRole, row.continuation);
        if (!row.continuation.isEmpty() && !row.prompt.isEmpty()) item->setData(kPromptRole, row.prompt);
        if (!row.settings.isEmpty()) item->setToolTip(row.settings);
        set_starts_run(item, row.run_start);
    }
}

QVector<DraftRow> ResultRows::draft_rows() const {
    QVector<DraftRow> rows;
    for (int i = 0; i < list_->count(); ++i) {
        const QListWidgetItem* item = list_->item(i);
        rows.append({item->text(), sample(item), item->data(kContinuationRole).toString(),
                     item->data(kPromptRole).toString(), item->toolTip(), starts_run(item)});
    }
    return rows;
}

QString ResultRows::sample(const QListWidgetItem* item) { return item->data(Qt::UserRole).toString(); }

bool ResultRows::has_typed_prompt(const QListWidgetItem* item) {
    return item->data(kPromptRole).isValid() && item->data(kContinuationRole).isValid();
}

QString ResultRows::typed_prompt(const QListWidgetItem* item) { return item->data(kPromptRole).toString(); }

QString ResultRows::new_text(const QListWidgetItem* item) { return item->data(kContinuationRole).toString(); }

QString ResultRows::writer_text(const QListWidgetItem* item) {
    return has_typed_prompt(item) ? typed_prompt(item) + new_text(item) : sample(item);
}

QString ResultRows::preview(const QString& new_text) {
    constexpr int kLength = 40;  // characters; the list elides what its width does not hold
    QString line = new_text.left(kLength * 2).simplified();
    return line.left(kLength);
}

ExportedRow ResultRows::exported(const QListWidgetItem* item) {
    return {item->text(), item->toolTip(), writer_text(item), starts_run(item)};
}

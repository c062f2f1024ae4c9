#include "result_rows.h"

#include <QtWidgets/QListWidget>

#include "run_groups.h"

ResultRows::ResultRows(QListWidget* list, QMap<QString, QString>& dict) : list_(list), dict_(dict) {}

QListWidgetItem* ResultRows::add_sample(const QString& sample, const QString& prompt, const QString& run,
                                        bool starts) {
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
    if (sample.startsWith(prompt)) item->setData(kContinuationRole, sample.mid(prompt.size()));
    return item;
}

void ResultRows::restore(const QVector<DraftRow>& rows) {
    for (const auto& row : rows) {
        dict_.insert(row.label, row.text);
        auto* item = new QListWidgetItem(row.label, list_);
        item->setData(Qt::UserRole, row.text);
        if (!row.continuation.isEmpty()) item->setData(kContinuationRole, row.continuation);
        if (!row.settings.isEmpty()) item->setToolTip(row.settings);
        set_starts_run(item, row.run_start);
    }
}

QVector<DraftRow> ResultRows::draft_rows() const {
    QVector<DraftRow> rows;
    for (int i = 0; i < list_->count(); ++i) {
        const QListWidgetItem* item = list_->item(i);
        rows.append({item->text(), sample(item), item->data(kContinuationRole).toString(), item->toolTip(),
                     starts_run(item)});
    }
    return rows;
}

QString ResultRows::sample(const QListWidgetItem* item) { return item->data(Qt::UserRole).toString(); }

ExportedRow ResultRows::exported(const QListWidgetItem* item) {
    return {item->text(), item->toolTip(), sample(item), starts_run(item)};
}

#include "results_actions.h"

#include "file_dialog_paths.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QAction>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>

#include "run_groups.h"
#include "warning_box.h"
#include "whole_file.h"

QString export_document(const QList<ExportedRow>& rows, bool markdown) {
    QString out;
    QString run;
    for (int i = 0; i < rows.size(); ++i) {
        const ExportedRow& row = rows[i];
        // A run's heading comes before its first exported row, also when
        // the rows before it in the list were not chosen.
        if (!row.run.isEmpty() && (i == 0 || row.starts_run || row.run != run)) {
            out += markdown ? QStringLiteral("# ") + row.run + QStringLiteral("\n\n")
                            : QStringLiteral("== ") + row.run + QStringLiteral(" ==\n\n");
        }
        run = row.run;
        out += markdown ? QStringLiteral("## ") + row.label + QStringLiteral("\n\n") : row.label + QStringLiteral("\n\n");
        out += row.text + QStringLiteral("\n\n");
    }
    return out;
}

ResultsActions::ResultsActions(QListWidget* list, QWidget* dialog_parent, std::function<void()> changed)
    : QObject(list), list_(list), dialog_parent_(dialog_parent), changed_(std::move(changed)) {
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copy = new QAction(tr("Copy"), list_);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &ResultsActions::copy);
    auto* remove = new QAction(tr("Delete"), list_);
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WidgetShortcut);
    connect(remove, &QAction::triggered, this, &ResultsActions::delete_selected);
    auto* clear = new QAction(tr("Clear the list..."), list_);
    connect(clear, &QAction::triggered, this, &ResultsActions::clear);
    auto* save = new QAction(tr("Export..."), list_);
    connect(save, &QAction::triggered, this, &ResultsActions::export_rows);
    list_->addActions({copy, remove, clear, save});
}

QList<QListWidgetItem*> ResultsActions::chosen() const {
    QList<QListWidgetItem*> rows;
    for (int i = 0; i < list_->count(); ++i) {
        if (list_->item(i)->isSelected()) rows.append(list_->item(i));
    }
    if (rows.isEmpty()) {
        for (int i = 0; i < list_->count(); ++i) rows.append(list_->item(i));
    }
    return rows;
}

QString ResultsActions::selected_text() const {
    QStringList texts;
    for (const QListWidgetItem* item : chosen()) texts.append(ResultRows::writer_text(item));
    return texts.join(QStringLiteral("\n\n"));
}

void ResultsActions::copy() const {
    if (list_->count() > 0) QGuiApplication::clipboard()->setText(selected_text());
}

void ResultsActions::delete_selected() {
    const QList<QListWidgetItem*> rows = list_->selectedItems();
    if (rows.isEmpty()) return;
    keep_run_headers(list_, rows);
    for (QListWidgetItem* item : rows) delete item;
    if (changed_) changed_();
}

void ResultsActions::clear() {
    if (list_->count() == 0) return;
    const auto answer = QMessageBox::question(dialog_parent_, tr("Clear the list"),
                                              tr("Remove all %1 samples from the list? This cannot be undone.")
                                                  .arg(list_->count()));
    if (answer != QMessageBox::Yes) return;
    list_->clear();
    if (changed_) changed_();
}

bool ResultsActions::export_rows() {
    if (list_->count() == 0) return false;
    QString filter;
    const QString path = with_filter_extension(
        QFileDialog::getSaveFileName(dialog_parent_, tr("Export the samples"), dialog_folder(),
                                     tr("Markdown (*.md);;Text (*.txt)"), &filter),
        filter);
    if (path.isEmpty()) return false;
    remember_folder(path);
    const QString error = export_to(path);
    if (!error.isEmpty()) {
        show_warning(dialog_parent_, tr("The samples could not be exported"), error);
        return false;
    }
    return true;
}

QString ResultsActions::export_to(const QString& path) const {
    QList<ExportedRow> rows;
    for (const QListWidgetItem* item : chosen()) rows.append(ResultRows::exported(item));
    const QByteArray bytes = export_document(rows, path.endsWith(QStringLiteral(".md"), Qt::CaseInsensitive)).toUtf8();
    const QString reason = write_whole_file(path, bytes);
    return reason.isEmpty() ? QString() : tr("%1 could not be written: %2").arg(path, reason);
}

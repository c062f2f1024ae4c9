/*
 * Copies, exports, deletes and restores rows of the results list. Copy and export both go through
 * chosen(), which falls back to the whole list when nothing is selected, while deleting and
 * clearing both end in remove(). Removed items are not destroyed but held in removals_ as a stack,
 * with their old places, and undo_remove() puts the latest back. Run headers are moved to a
 * surviving row on removal and handed back on undo, matched by the removal's id. The changed
 * callback follows each removal and each undo.
 */
#include "results_actions.h"

#include "file_dialog_paths.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QAction>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>

#include <algorithm>

#include "run_groups.h"
#include "warning_box.h"
#include "whole_file.h"

namespace {

// Markdown joins the lines of a paragraph: a line followed by another
// ends with two spaces, a hard line break, so a poem keeps its lines.
QString with_hard_breaks(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    // Stops before the last line, which has no successor. Lines beside a blank one are left alone,
    // since the blank already ends the paragraph: of a, b, blank, c only a gets the two spaces.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].trimmed().isEmpty() && !lines[i + 1].trimmed().isEmpty()) lines[i] += QStringLiteral("  ");
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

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
        // Updated for rows without a run too, so the comparison is with the row directly before:
        // runs A, none, A give A's heading twice. starts_run separates neighbouring runs whose
        // texts are equal.
        run = row.run;
        out += markdown ? QStringLiteral("## ") + row.label + QStringLiteral("\n\n") : row.label + QStringLiteral("\n\n");
        out += (markdown ? with_hard_breaks(row.text) : row.text) + QStringLiteral("\n\n");
    }
    return out;
}

// The list is the QObject parent, so this object is deleted along with it. changed may be empty;
// it is tested before each call.
ResultsActions::ResultsActions(QListWidget* list, QWidget* dialog_parent, std::function<void()> changed)
    : QObject(list), list_(list), dialog_parent_(dialog_parent), changed_(std::move(changed)) {
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // With this policy the list's context menu is made of the actions added to it below.
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copy = new QAction(tr("Copy"), list_);
    copy->setShortcut(QKeySequence::Copy);
    // Limits the key to the list having focus, which leaves the same keys to the editor; Delete
    // and Undo do likewise.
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
    undo_ = new QAction(tr("Undo removing rows"), list_);
    undo_->setShortcut(QKeySequence::Undo);
    undo_->setShortcutContext(Qt::WidgetShortcut);
    undo_->setEnabled(false);
    connect(undo_, &QAction::triggered, this, &ResultsActions::undo_remove);
    list_->addActions({copy, remove, undo_, clear, save});
}

// Items taken out of the list no longer belong to it, so those still waiting for an undo must be
// freed here.
ResultsActions::~ResultsActions() {
    for (const Removal& removal : removals_) {
        for (const auto& row : removal.rows) delete row.second;
    }
}

// Walks the list by index so that the rows come in list order, whatever order they were selected
// in.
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
    // An empty list leaves the clipboard's contents as they are.
    if (list_->count() > 0) QGuiApplication::clipboard()->setText(selected_text());
}

void ResultsActions::delete_selected() {
    const QList<QListWidgetItem*> rows = list_->selectedItems();
    // No fallback to the whole list here, unlike chosen(): with nothing selected, nothing is
    // deleted.
    if (rows.isEmpty()) return;
    remove(rows);
}

void ResultsActions::remove(const QList<QListWidgetItem*>& doomed) {
    constexpr int kKept = 20;  // removals that can be undone
    Removal removal;
    // Ids start at 1, because a row without kHeaderTakenOverRole reads as 0 in undo_remove and
    // must match no removal.
    removal.id = next_removal_++;
    QList<QListWidgetItem*> headless;  // remaining rows without a header before
    // Places and headerless rows are recorded before anything changes: keep_run_headers alters the
    // flags, and takeItem shifts the places.
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        if (doomed.contains(item)) {
            removal.rows.append({i, item});
        } else if (!starts_run(item)) {
            headless.append(item);
        }
    }
    keep_run_headers(list_, doomed);
    for (QListWidgetItem* item : headless) {
        if (starts_run(item)) item->setData(kHeaderTakenOverRole, removal.id);  // taken back by the undo
    }
    // From the last place to the first, so that taking one row does not shift those still to be
    // taken.
    for (int i = removal.rows.size() - 1; i >= 0; --i) list_->takeItem(removal.rows[i].first);
    removals_.append(removal);
    // The 21st removal pushes out the oldest one, whose items are freed and can no longer be
    // restored.
    while (removals_.size() > kKept) {
        for (const auto& row : removals_.takeFirst().rows) delete row.second;
    }
    undo_->setEnabled(true);
    if (changed_) changed_();
}

void ResultsActions::undo_remove() {
    if (removals_.isEmpty()) return;
    const Removal removal = removals_.takeLast();
    // Ascending order makes each saved place right again: with rows 1 and 3 gone from 0 to 4,
    // inserting at 1 and then at 3 rebuilds the list. The min() appends when the list is now
    // shorter than the saved place.
    for (const auto& row : removal.rows) list_->insertItem(std::min(row.first, list_->count()), row.second);
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        // The returning rows bring back their own header flag, so the row that stood in gives it
        // up; otherwise one run would show two headers.
        if (item->data(kHeaderTakenOverRole).toInt() == removal.id) {
            set_starts_run(item, false);
            item->setData(kHeaderTakenOverRole, QVariant());
        }
    }
    list_->clearSelection();
    for (const auto& row : removal.rows) row.second->setSelected(true);  // what came back
    undo_->setEnabled(!removals_.isEmpty());
    if (changed_) changed_();
}

void ResultsActions::clear() {
    if (list_->count() == 0) return;
    const auto answer = QMessageBox::question(
        dialog_parent_, tr("Clear the list"),
        tr("Remove all %1 samples from the list? Ctrl+Z in the list brings them back.").arg(list_->count()));
    if (answer != QMessageBox::Yes) return;
    QList<QListWidgetItem*> rows;
    for (int i = 0; i < list_->count(); ++i) rows.append(list_->item(i));
    // Goes through remove(), so clearing is a single removal that one undo reverses.
    remove(rows);
}

bool ResultsActions::export_rows() {
    if (list_->count() == 0) return false;
    QString filter;
    const QString path = with_filter_extension(
        QFileDialog::getSaveFileName(dialog_parent_, tr("Export the samples"), dialog_folder(),
                                     tr("Markdown (*.md);;Text (*.txt)"), &filter),
        filter);
    if (path.isEmpty()) return false;
    // Done before writing, so the folder is remembered even when the export then fails.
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
    // The extension alone picks the format, in either case of letters: both .md and .MD give
    // Markdown.
    const QByteArray bytes = export_document(rows, path.endsWith(QStringLiteral(".md"), Qt::CaseInsensitive)).toUtf8();
    const QString reason = write_whole_file(path, bytes);
    return reason.isEmpty() ? QString() : tr("%1 could not be written: %2").arg(path, reason);
}

// What the writer can do with the results list's rows: copy their samples,
// delete them, clear the list (after asking), and export them with their
// runs' settings to a UTF-8 text or Markdown file. Copy and export give the
// writer's prompt as typed followed by the new text.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

#include "result_rows.h"

class QAction;
class QListWidget;
class QListWidgetItem;
class QWidget;

// The rows as a plain text or Markdown document: a heading per run (its
// time, variant and settings), then its samples, each under its label.
QString export_document(const QList<ExportedRow>& rows, bool markdown);

class ResultsActions : public QObject {
    Q_OBJECT
public:
    // `changed` is called after rows were deleted.
    ResultsActions(QListWidget* list, QWidget* dialog_parent, std::function<void()> changed);
    ~ResultsActions() override;

    // The selected rows' samples (every row's when none is selected), each
    // as the writer's prompt as typed followed by its new text
    // (ResultRows::writer_text), one after another with an empty line between.
    QString selected_text() const;
    // Ctrl+C, the context menu's Copy.
    void copy() const;
    // Delete, the context menu's Delete: the selected rows.
    void delete_selected();
    // Asks, then removes every row.
    void clear();
    // Ctrl+Z in the list, the context menu's Undo: the rows the last Delete
    // or Clear removed come back where they were, with their runs' headers.
    void undo_remove();
    bool can_undo() const { return !removals_.isEmpty(); }
    // Asks for a file, then writes the selected rows (every row when none
    // is selected); returns false when nothing was written.
    bool export_rows();
    // Writes the rows to `path`: Markdown for *.md, plain text otherwise;
    // whole, through a temporary file renamed into place (write_whole_file:
    // a write that fails leaves the file as it was). Returns the error,
    // empty when it was written.
    QString export_to(const QString& path) const;

private:
    QList<QListWidgetItem*> chosen() const;
    // Takes `rows` out of the list, kept for undo_remove.
    void remove(const QList<QListWidgetItem*>& rows);

    // Rows taken out by one Delete or Clear, with their places in the list.
    struct Removal {
        int id = 0;
        QList<QPair<int, QListWidgetItem*>> rows;  // ascending by place
    };
    QList<Removal> removals_;  // the latest last; the items are owned here
    int next_removal_ = 1;
    QAction* undo_ = nullptr;

    QListWidget* list_;
    QWidget* dialog_parent_;
    std::function<void()> changed_;
};

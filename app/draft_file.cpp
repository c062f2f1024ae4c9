/*
 * Ties the editor's text to at most one file. The state is path_ together with the document's
 * modified flag, which is cleared whenever text and file have just been made to agree. The menu
 * actions ask their questions and then go through open_from() and save_to(), which change that
 * state only on success and hand back the error text for the caller to show.
 */
#include "draft_file.h"

#include "file_dialog_paths.h"

#include <QtCore/QFile>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QTextEdit>

#include "warning_box.h"
#include "whole_file.h"

DraftFile::DraftFile(QTextEdit* editor, QWidget* dialog_parent)
    : QObject(editor), editor_(editor), dialog_parent_(dialog_parent) {}

bool DraftFile::unsaved() const { return !path_.isEmpty() && editor_->document()->isModified(); }

// Edits through a cursor because QTextEdit::setPlainText() would clear the undo history, and with
// it the way back to the old draft.
void DraftFile::replace_text(const QString& text) {
    QTextCursor cursor(editor_->document());
    cursor.beginEditBlock();  // one step for Ctrl+Z
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    cursor.endEditBlock();
}

bool DraftFile::settle_unsaved() {
    if (!unsaved()) return true;
    const auto answer = QMessageBox::question(
        dialog_parent_, tr("Unsaved changes"), tr("The draft has changes not saved to %1. Save them first?").arg(path_),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Cancel) return false;
    // unsaved() was true, so path_ is set and save() writes there without a file dialog. When the
    // write fails it returns false, and the caller leaves the draft alone.
    return answer == QMessageBox::Discard || save();
}

void DraftFile::new_draft() {
    if (!settle_unsaved()) return;
    replace_text(QString());
    path_.clear();
    // Comes after replace_text(), which itself marks the document as modified. The path is already
    // empty when the signal goes out, so a listener that calls path() sees the new state.
    editor_->document()->setModified(false);
    emit path_changed();
}

bool DraftFile::open() {
    // Asked before the file dialog. Choosing Discard and then cancelling the dialog loses nothing,
    // since the text is replaced only in open_from().
    if (!settle_unsaved()) return false;
    const QString path = QFileDialog::getOpenFileName(dialog_parent_, tr("Open a draft"), dialog_folder(),
                                                      tr("Text (*.txt *.md);;All files (*)"));
    if (path.isEmpty()) return false;
    remember_folder(path);
    const QString error = open_from(path);
    if (error.isEmpty()) return true;
    show_warning(dialog_parent_, tr("The draft could not be opened"), error);
    return false;
}

bool DraftFile::save() {
    if (path_.isEmpty()) return save_as();
    const QString error = save_to(path_);
    if (error.isEmpty()) return true;
    show_warning(dialog_parent_, tr("The draft could not be saved"), error);
    return false;
}

bool DraftFile::save_as() {
    const QString path = QFileDialog::getSaveFileName(dialog_parent_, tr("Save the draft"),
                                                      path_.isEmpty() ? dialog_folder() : path_,
                                                      tr("Text (*.txt *.md);;All files (*)"));
    if (path.isEmpty()) return false;
    remember_folder(path);
    const QString error = save_to(path);
    if (error.isEmpty()) return true;
    show_warning(dialog_parent_, tr("The draft could not be saved"), error);
    return false;
}

QString DraftFile::open_from(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return tr("%1 could not be read: %2").arg(path, file.errorString());
    replace_text(QString::fromUtf8(file.readAll()));
    path_ = path;
    editor_->document()->setModified(false);
    emit path_changed();
    return {};
}

QString DraftFile::save_to(const QString& path) {
    const QString reason = write_whole_file(path, editor_->toPlainText().toUtf8());
    // Returning here leaves path_ and the modified flag as they were, so after a failed "save as"
    // the draft still belongs to its earlier file and still counts as changed.
    if (!reason.isEmpty()) return tr("%1 could not be written: %2").arg(path, reason);
    path_ = path;
    editor_->document()->setModified(false);
    emit path_changed();
    return {};
}

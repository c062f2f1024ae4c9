// The draft as a text file of the writer's: new, open, save and save as,
// beside the autosave. Replacing the draft is one step the editor's Ctrl+Z
// takes back; a draft changed since it was opened or saved is offered for
// saving before another takes its place.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class QTextEdit;
class QWidget;

class DraftFile : public QObject {
    Q_OBJECT
public:
    DraftFile(QTextEdit* editor, QWidget* dialog_parent);

    // The file the draft was last opened from or saved to; empty when none.
    const QString& path() const { return path_; }
    // Whether the draft changed since then (never for a draft without a file).
    bool unsaved() const;

    // Menu actions: each asks for a file where it needs one.
    void new_draft();
    bool open();
    bool save();
    bool save_as();

    // The same without dialogs, for `path`: the draft becomes the file's
    // text (UTF-8), or the file the draft's, written whole through a
    // temporary file renamed into place (write_whole_file: a write that
    // fails leaves the file as it was). Return the error, empty on success.
    QString open_from(const QString& path);
    QString save_to(const QString& path);

    // When the draft has unsaved changes for its file: asks whether to save
    // them (closing the window asks too); false when the writer cancels.
    bool settle_unsaved();

signals:
    // The draft's file changed (new, opened, saved as).
    void path_changed();

private:
    // The editor's whole text replaced by `text` in one undoable step.
    void replace_text(const QString& text);

    QTextEdit* editor_;
    QWidget* dialog_parent_;
    QString path_;
};

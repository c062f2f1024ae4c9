// Whether the autosave holds the writer's work: the first failure of a run
// of failures is said in a box (the status bar cuts long reasons off), a
// save that works again says so, and while the last one failed, closing the
// window asks before what was written since is lost.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class DraftFile;
class QStatusBar;
class QWidget;

class AutosaveWatch : public QObject {
    Q_OBJECT
public:
    AutosaveWatch(QWidget* window, QStatusBar* status, DraftFile* draft_file);

    // The outcome of one autosave to `path`: `error` empty when it worked.
    // `quiet`: no box (the window is going away).
    void report(const QString& path, const QString& error, bool quiet = false);
    // Whether the last autosave failed, and the sentence that says why.
    bool failing() const { return !failure_.isEmpty(); }
    const QString& failure() const { return failure_; }

    // At closing: when the last autosave failed, asks whether to save the
    // draft to a file of the writer's choosing first, discard it, or cancel.
    // Returns whether the window may close.
    bool settle_at_close();

private:
    QWidget* window_;
    QStatusBar* status_;
    DraftFile* draft_file_;
    QString failure_;  // the last autosave's failure; empty when it worked
};

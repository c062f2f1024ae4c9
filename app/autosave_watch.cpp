/*
 * Turns the outcome of each autosave into a status message or a box, and into a question when the
 * window closes. The shared state is the failure text: report() sets or clears it, and whether it
 * is empty decides what the next report says and whether settle_at_close() asks anything. Saving
 * at closing goes through DraftFile to a file the writer picks, so it does not depend on the
 * autosave's own path.
 */
#include "autosave_watch.h"

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QStatusBar>

#include "draft_file.h"
#include "warning_box.h"

AutosaveWatch::AutosaveWatch(QWidget* window, QStatusBar* status, DraftFile* draft_file)
    : QObject(window), window_(window), status_(status), draft_file_(draft_file) {}

void AutosaveWatch::report(const QString& path, const QString& error, bool quiet) {
    if (error.isEmpty()) {
        if (failing()) status_->showMessage(tr("Your work is saved again to %1.").arg(path));
        failure_.clear();
        return;
    }
    // Read before failure_ is overwritten below, or every failure would count as a repeat and no
    // box would open. Reports of failure, failure, success, failure give a box for the first and
    // the last.
    const bool first = !failing();
    failure_ = tr("Your work could not be saved to %1: %2").arg(path, error);
    status_->showMessage(failure_);
    if (first && !quiet) {
        show_warning(window_, tr("Your work is not being saved"),
                     failure_ + QStringLiteral("\n\n") +
                         tr("Until it is saved again, closing the window offers to save the draft to a file of "
                            "your choosing; File → Save draft as... does so now."));
    }
}

bool AutosaveWatch::settle_at_close() {
    if (!failing()) return true;
    QMessageBox box(QMessageBox::Warning, tr("Your work is not saved"),
                    failure_ + QStringLiteral("\n\n") +
                        tr("Save the draft to a file of your choosing before closing? Discarding loses what was "
                           "written since your work was last saved."),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, window_);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Save);
    const int answer = box.exec();
    if (answer == QMessageBox::Discard) return true;
    if (answer != QMessageBox::Save) return false;
    return draft_file_->save_as();  // cancelled or failed (its box says why): the window stays
}

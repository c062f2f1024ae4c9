// The window's saved work: put back at construction, written half a second
// after every change (and on closing) through the DraftStore.
#include <QtWidgets/QComboBox>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QTextEdit>

#include <algorithm>

#include "autosave_watch.h"
#include "main_window.h"

// Returns the index of the variant to begin with: the saved one, or 0 when there is no readable
// state or the saved index is past the end of the combo box.
int MainWindow::restore_state() {
    DraftState state;
    QString aside, aside_error;
    switch (store_.load(state, &aside, &aside_error)) {
        case DraftStore::Loaded::Fresh:
            return 0;
        case DraftStore::Loaded::Damaged:
            // An empty aside means that no copy was kept, and aside_error then gives the reason;
            // otherwise aside names the copy. The notice is only stored here for later showing.
            restore_notice_ =
                aside.isEmpty()
                    ? tr("The saved work in %1 could not be read, nor kept aside (%2); the window starts afresh "
                         "and saves nothing over it.")
                          .arg(store_.path(), aside_error)
                    : tr("The saved work could not be read; it was kept as %1 and the window starts afresh.").arg(aside);
            return 0;
        case DraftStore::Loaded::Restored:
            break;
    }
    textEdit->setPlainText(state.draft);
    rows_->restore(state.rows);
    run_settings_ = RunSettings::from_json(state.settings);
    view_ = WindowView::from_json(state.view);
    // Restoring rows reuses their saved labels and does not advance the counter, so it is set
    // separately; new labels then go on counting even if later rows had been deleted.
    rows_->set_next_number(state.next_number);
    if (state.length_index < comboBox->count()) comboBox->setCurrentIndex(state.length_index);
    // With 3 entries, a saved index of 3 is already out of range: the box stays as it is and 0 is
    // returned.
    if (state.variant >= modulecomboBox->count()) return 0;
    // Blocks the box's change signal, so the selection runs no handler; the caller learns the
    // variant from the return value.
    const QSignalBlocker block(modulecomboBox);
    modulecomboBox->setCurrentIndex(state.variant);
    return state.variant;
}

void MainWindow::schedule_save() {
    // A running timer is not restarted, so steady typing cannot put the save off. Changes made
    // during the wait are included, since the state is gathered when the save happens.
    if (!save_timer_.isActive()) save_timer_.start();
}

void MainWindow::save_state() { autosave(closing_); }

void MainWindow::autosave(bool quiet) {
    // The state gathered below already holds any pending change, so a waiting timer would only
    // write it twice.
    save_timer_.stop();
    DraftState state;
    state.draft = textEdit->toPlainText();
    state.rows = rows_->draft_rows();
    // A negative current() is stored as 0, which restore_state can use as an index.
    state.variant = std::max(variants_->current(), 0);
    state.length_index = comboBox->currentIndex();
    state.next_number = rows_->next_number();
    state.settings = run_settings_.to_json();
    state.view = view_.to_json();
    QString error;
    store_.save(state, &error);
    if (autosave_) autosave_->report(store_.path(), error, quiet);
}

bool MainWindow::autosave_failing() const { return autosave_ && autosave_->failing(); }

void MainWindow::keep_work_elsewhere(const QString& holder) {
    store_.refuse_saving(tr("Plumaris keeps it open in another window (%1), which this one cannot reach")
                             .arg(holder.isEmpty() ? tr("unknown") : holder));
    save_state();  // says so now
}

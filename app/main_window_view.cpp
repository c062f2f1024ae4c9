// How the window shows the work: the pane's view of a sample, the editor's
// font size and the title with the draft's file.
#include <QtCore/QFileInfo>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QTextEdit>

#include <algorithm>

#include "draft_file.h"
#include "main_window.h"
#include "sample_pane.h"

// A size of 0 or less means the application's font size. It is stored as given, not as the
// resolved size, so the editor keeps following that default in later sessions.
void MainWindow::set_editor_font_size(int points) {
    view_.editor_font_size = points;
    QFont font = textEdit->font();
    font.setPointSize(points > 0 ? points : QApplication::font(textEdit).pointSize());
    textEdit->setFont(font);
    schedule_save();
}

void MainWindow::zoom_editor(int steps) {
    if (steps == 0) return set_editor_font_size(0);
    // Steps count from the size in effect: with none chosen and a default of 10, one step up
    // stores 11. The clamp holds the result within WindowView's limits.
    const int now = view_.editor_font_size > 0 ? view_.editor_font_size : QApplication::font(textEdit).pointSize();
    set_editor_font_size(std::clamp(now + steps, WindowView::kMinFontSize, WindowView::kMaxFontSize));
}

void MainWindow::update_title() {
    const QString path = draft_file_->path();
    // Qt shows the [*] placeholder as a modified mark while windowModified is set, and as nothing
    // otherwise.
    setWindowTitle(path.isEmpty() ? base_title_
                                  : QFileInfo(path).fileName() + QStringLiteral("[*] — ") + base_title_);
    setWindowModified(draft_file_->unsaved());
}

void MainWindow::show_row(const QListWidgetItem* item) {
    show_sample(textBrowser, ResultRows::sample(item),
                ResultRows::has_typed_prompt(item) ? ResultRows::typed_prompt(item) : QString(),
                ResultRows::new_text(item), view_.prompt_as_typed);
}

void MainWindow::set_prompt_as_typed(bool on) {
    // Stored first, because show_row reads view_ to choose the form.
    view_.prompt_as_typed = on;
    if (const QListWidgetItem* item = listWidget->currentItem()) show_row(item);  // the shown row, in the new view
    schedule_save();
}

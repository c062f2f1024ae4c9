#include "main_window.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTime>
#include <QtGui/QTextDocument>
#include <QtCore/QRegularExpression>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextCursor>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QTextEdit>

#include <iostream>
#include <utility>

#include "arg.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "run.h"
#include "sampling.h"
#include "autosave_watch.h"
#include "draft_file.h"
#include "length_notes.h"
#include "results_actions.h"
#include "pane_divider.h"
#include "sample_pane.h"
#include "status_elision.h"
#include "run_groups.h"
#include "settings_dialog.h"
#include "warning_box.h"
#include "text_assembly.h"
#include "token_text.h"
#include "tokenizer.h"
#include "variant_info.h"

using namespace plumaris;

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setupUi(this);
    // What Start continues while the editor is empty: shown, not hidden.
    textEdit->setPlaceholderText(QString::fromStdString(arg_data.prefix));
    download_ = new DownloadFlow(this);
    variants_ = new VariantController(this, download_);
    rows_ = std::make_unique<ResultRows>(listWidget, dict);
    save_timer_.setSingleShot(true);
    save_timer_.setInterval(500);
    connect(&save_timer_, &QTimer::timeout, this, &MainWindow::save_state);
    connect(variants_, &VariantController::installed, this, &MainWindow::schedule_save);
    // The variant shown first is loaded before the window appears.
    variants_->load_at_start(restore_state());
    variants_->show_loaded();
    if (!restore_notice_.isEmpty()) statusbar->showMessage(restore_notice_ + QStringLiteral("  ") + statusbar->currentMessage());
    connect(variants_, &VariantController::settled, this, &MainWindow::variants_settled);
    connect(modulecomboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::selectionchange);
    connect(analyseButton, &QPushButton::clicked, this, &MainWindow::onbutton_clicked);
    connect(listWidget, &QListWidget::itemClicked, this, &MainWindow::listWidgetclicked);
    connect(listWidget, &QListWidget::itemDoubleClicked, this, &MainWindow::continue_from);
    listWidget->setItemDelegate(new RunHeaderDelegate(listWidget));
    // Rows differ in height (a run's header, a line of new text): scrolled by
    // pixels, the last row ends at the list's bottom instead of leaving a gap.
    listWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    results_ = new ResultsActions(listWidget, this, [this] { schedule_save(); });
    draft_file_ = new DraftFile(textEdit, this);
    autosave_ = new AutosaveWatch(this, statusbar, draft_file_);
    create_menus();
    elision_ = new StatusElision(statusbar, variants_->model_label());
    divider_ = new PaneDivider(this, textEdit, gridLayout, gridLayout_2);
    divider_->set_sizes(view_.split);
    connect(divider_, &PaneDivider::moved, this, [this] {
        view_.split = divider_->sizes();
        schedule_save();
    });
    set_editor_font_size(view_.editor_font_size);
    base_title_ = windowTitle();
    connect(draft_file_, &DraftFile::path_changed, this, &MainWindow::update_title);
    connect(textEdit->document(), &QTextDocument::modificationChanged, this, &MainWindow::update_title);
    connect(download_, &DownloadFlow::status, statusbar, [this](const QString& m) { statusbar->showMessage(m); });
    connect(download_, &DownloadFlow::ended, variants_, &VariantController::show_loaded);
    connect(download_, &DownloadFlow::cancelled, statusbar, [this](const QString& m) { statusbar->showMessage(m); });
    connect(download_, &DownloadFlow::failed, this,
            [this](const QString& summary, const QString& error) {
                show_warning(this, tr("The model could not be downloaded"), summary, error);
            });
    connect(download_, &DownloadFlow::installed, this, &MainWindow::download_installed);
    textEdit->installEventFilter(this);
    listWidget->installEventFilter(this);
    qApp->installEventFilter(this);  // Esc from whichever control has the focus

    connect(textEdit, &QTextEdit::textChanged, this, &MainWindow::schedule_save);
    connect(comboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::schedule_save);
    connect(comboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::note_lengths);
}

MainWindow::~MainWindow() {
    closing_ = true;
    stop_ = true;
    wake_held_worker();
    delete download_;  // cancels a download, keeping its bytes for the next one
    download_ = nullptr;
    thread.reset();  // waits for the worker before the model and tokenizer go
    variants_->abandon_loading();  // and for a variant being loaded
    save_state();
}

void MainWindow::come_forward() {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    statusbar->showMessage(tr("Plumaris was started again: this window keeps your work."));
}

// toInt() gives 0 for text that is not a number, so the placeholder has to be caught first. The
// comparison is with the item's exact text, which must therefore stay the same in both places.
int MainWindow::chosen_length() const {
    // The placeholder item keeps the length the last run used.
    if (comboBox->currentText() == QStringLiteral("生成字数")) return arg_data.length;
    return comboBox->currentText().toInt();
}

void MainWindow::edit_run_settings() {
    auto* dialog = new SettingsDialog(run_settings_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->set_run_context(QString::fromStdString(arg_data.model_path), chosen_length());
    // Settings are taken over only when the dialog is accepted. Although it deletes itself on
    // closing, that happens later in the event loop, so it can still be asked here.
    connect(dialog, &QDialog::accepted, this, [this, dialog] { set_run_settings(dialog->settings()); });
    dialog->open();
}

void MainWindow::note_lengths() {
    int64_t context = 0;
    {
        std::lock_guard<std::mutex> lock(variants_->mutex());
        if (model) context = model->n_ctx();
    }
    note_lengths_past_context(comboBox, context, run_settings_.cached_sampler);
}

void MainWindow::set_run_settings(const RunSettings& settings) {
    run_settings_ = settings;
    note_lengths();
    schedule_save();
}

void MainWindow::download_installed(int index, QString message) {
    statusbar->showMessage(message);
    if (modulecomboBox->currentIndex() == index) {
        selectionchange(index);
    } else {
        modulecomboBox->setCurrentIndex(index);  // loads it
    }
}

void MainWindow::selectionchange(int index) { variants_->choose(index); }

void MainWindow::variants_settled(bool ok) {
    if (thread && thread->isRunning()) return;
    analyseButton->setEnabled(true);
    if (start_held_) {
        // A Start pressed while the variant loaded: the run begins now, with
        // the variant chosen; when that one did not load, the box says why
        // and no run begins.
        start_held_ = false;
        if (ok) onbutton_clicked();
    }
}

void MainWindow::onbutton_clicked() {
    if (variants_->loading()) {  // held until the variant is ready
        start_held_ = true;
        analyseButton->setEnabled(false);
        statusbar->showMessage(tr("The run starts as soon as %1 is loaded ...")
                                   .arg(modulecomboBox->itemText(variants_->loading_index())));
        return;
    }
    const QString text = textEdit->toPlainText();
    std::shared_ptr<Tokenizer> current;
    int64_t context = 0;
    {
        std::lock_guard<std::mutex> lock(variants_->mutex());
        current = tokenizer;
        context = model->n_ctx();
    }
    const int length = chosen_length();
    std::string prefix = arg_data.prefix;
    bool shortened = false;
    if (!text.isEmpty()) {
        prefix = prompt_of_draft(*current, text.toStdString(),
                                 run_settings_.whole_draft ? DraftReading::Draft : DraftReading::LastLine, context,
                                 length, &shortened);
    }
    const std::vector<int64_t> ids = prompt_ids(*current, prefix);  // as the run will read it
    if (ids.empty()) {
        statusbar->clearMessage();  // no run: nothing of an earlier one stays said
        show_error(tr("Nothing to continue"),
                   tr("The last line of the prompt is empty or holds nothing the model can read. "
                      "Write the text to continue on the last line."));
        return;
    }
    analyseButton->setEnabled(false);
    arg_data.prefix = prefix;
    textEdit->setPlaceholderText(QString::fromStdString(prefix));  // an empty editor continues it next
    run_prompt_text_ = QString::fromStdString(sample_text(*current, ids));
    run_typed_prompt_ = QString::fromStdString(prefix);
    arg_data.length = length;
    arg_data.temperature = run_settings_.temperature;
    arg_data.topk = run_settings_.top_k;
    arg_data.topp = run_settings_.top_p;
    arg_data.repetition_penalty = run_settings_.repetition_penalty;
    arg_data.fast_pattern = run_settings_.cached_sampler;
    arg_data.nsamples = run_settings_.samples;
    // The worker is a new thread, which takes the count at its first
    // parallel region.
    plumaris::set_compute_threads(run_settings_.threads);
    run_seed_ = run_settings_.fixed_seed ? std::optional<uint64_t>(run_settings_.seed) : std::nullopt;
    run_summary_ = QTime::currentTime().toString(QStringLiteral("HH:mm")) + QStringLiteral(" ") +
                   modulecomboBox->itemText(variants_->current()) + QStringLiteral(" · ") + run_settings_.summary();
    QString notes;
    if (shortened && !run_settings_.whole_draft) {
        notes += QStringLiteral("  ") + tr("The last line is longer than the model's context: "
                                           "the model reads its end.");
    }
    if (run_settings_.cached_sampler) {
        try {
            const int drawn = plumaris::cached_sampler_tokens(context, ids.size(), length);
            if (drawn < length) {
                notes += QStringLiteral("  ") + tr("The cached sampler stops after %1 of the %2 new tokens, at the "
                                                   "end of the model's context; every sample is kept.")
                                                    .arg(drawn)
                                                    .arg(length);
            }
        } catch (const std::exception&) {
            // The run itself reports it.
        }
    }
    statusbar->showMessage(tr("Writing %1 samples: %2").arg(run_settings_.samples).arg(run_settings_.summary()) + notes);

    stop_ = false;
    follow_live_ = true;
    run_rows_ = 0;
    thread = std::make_unique<Runthread>(this, run_inputs());  // the previous worker is waited for here
    fail_next_run_.clear();
    connect(thread.get(), &Runthread::_signal, this, &MainWindow::call_backlog);
    connect(thread.get(), &Runthread::_signal_result, this, &MainWindow::call_backresult);
    connect(thread.get(), &Runthread::_signal_finish, this, &MainWindow::call_backfinished);
    connect(thread.get(), &Runthread::_signal_error, this, &MainWindow::call_backfailed);
    connect(thread.get(), &Runthread::_signal_partial, this, &MainWindow::call_backpartial);
    thread->start();
}

// The percentage travels as text: 42 arrives as a two-character string and is turned back into a
// number.
void MainWindow::call_backlog(QString msg) { progressBar->setValue(msg.toInt()); }

void MainWindow::call_backresult(QString msg) {
    const QListWidgetItem* item =
        rows_->add_sample(msg, run_prompt_text_, run_typed_prompt_, run_summary_, run_rows_++ == 0);
    if (follow_live_) show_row(item);
    schedule_save();
}

void MainWindow::call_backpartial(QString msg) {
    if (!follow_live_) return;
    const bool read = msg.startsWith(run_prompt_text_);
    show_sample(textBrowser, msg, read ? run_typed_prompt_ : QString(), msg.mid(run_prompt_text_.size()),
                view_.prompt_as_typed);
    textBrowser->moveCursor(QTextCursor::End);
}

// Neither half is enough alone. The button is also disabled while a Start is held for a load, and
// the thread may still be winding down after its end was reported and the button enabled.
bool MainWindow::run_under_way() const { return thread && thread->isRunning() && !analyseButton->isEnabled(); }

void MainWindow::stop_run() {
    if (run_under_way()) {
        stop_ = true;
        wake_held_worker();
        statusbar->showMessage(tr("Stopping the run ..."));
    }
}

void MainWindow::continue_from(QListWidgetItem* item) {
    const QVariant continuation = item->data(ResultRows::kContinuationRole);
    if (continuation.isValid()) {
        // The writer's own text stays as it is; the sample's new text follows it.
        QTextCursor cursor(textEdit->document());
        cursor.beginEditBlock();  // one step for Ctrl+Z
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(continuation.toString());
        cursor.endEditBlock();
        textEdit->setTextCursor(cursor);
        textEdit->setFocus();
        return;
    }
    // A row without a recorded continuation (state.json files that lack one): its whole sample,
    // taking the place of the last line when the sample begins with it.
    const QString sample = item->data(Qt::UserRole).toString();
    const QString text = textEdit->toPlainText();
    const QString last = text.mid(text.lastIndexOf(QLatin1Char('\n')) + 1);
    // The sample begins with the prompt as the tokenizer saw it (lower case,
    // no spaces): when that is the last line, the sample takes its place.
    const auto squeezed = [](QString s) { return s.remove(QRegularExpression(QStringLiteral("\\s"))).toLower(); };
    QTextCursor cursor(textEdit->document());
    cursor.beginEditBlock();  // one step for Ctrl+Z
    cursor.movePosition(QTextCursor::End);
    if (!squeezed(last).isEmpty() && squeezed(sample).startsWith(squeezed(last))) {
        cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    }
    cursor.insertText(sample);
    cursor.endEditBlock();
    textEdit->setTextCursor(cursor);
    textEdit->setFocus();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (draft_file_ && !draft_file_->settle_unsaved()) {
        event->ignore();
        return;
    }
    autosave(true);  // the work as it is now, so that a failure is known before the window goes (and asks below)
    if (autosave_ && !autosave_->settle_at_close()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // This filter sees the events of the whole application, so everything but key presses is
    // passed on straight away.
    if (event->type() != QEvent::KeyPress) return QMainWindow::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (watched == textEdit && enter && (key->modifiers() & Qt::ControlModifier)) {
        if (analyseButton->isEnabled()) onbutton_clicked();
        // Taken even when Start is disabled; otherwise the editor would insert a line break.
        return true;
    }
    if (watched == listWidget && enter && key->modifiers() == Qt::NoModifier && listWidget->currentItem()) {
        continue_from(listWidget->currentItem());
        return true;
    }
    // Esc counts only in controls of this window, so in a dialog it still closes the dialog. The
    // widget test must come before the cast, because other objects receive key events too. Without
    // a run the key goes on its usual way.
    if (key->key() == Qt::Key_Escape && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this &&
        run_under_way()) {
        stop_run();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::call_backfinished(QString) {
    analyseButton->setEnabled(true);
    progressBar->setValue(0);
    // The row the pane shows (the run's last, unless the writer clicked
    // one) becomes the current and only highlighted row, in view: what is
    // highlighted, copied and continued with Enter is what was read.
    if (follow_live_ && run_rows_ > 0) {
        QListWidgetItem* shown = listWidget->item(listWidget->count() - 1);
        listWidget->setCurrentItem(shown, QItemSelectionModel::ClearAndSelect);
        listWidget->scrollToItem(shown);
    }
    // The run's "Writing ..." gives way to what it left.
    statusbar->showMessage(stop_ ? tr("Stopped: %1 samples kept as far as they went.").arg(run_rows_)
                                 : tr("%1 samples written.").arg(run_rows_));
}

void MainWindow::call_backfailed(QString msg) {
    analyseButton->setEnabled(true);
    progressBar->setValue(0);
    statusbar->clearMessage();
    // A plain sentence for the writer; the technical message under "Show Details".
    show_warning(this, tr("Generation failed"),
                 tr("The run stopped because of an error; the samples finished before it stay in the list. The "
                    "details say what went wrong."),
                 msg);
}

void MainWindow::listWidgetclicked(QListWidgetItem* item) {
    follow_live_ = false;  // the writer's choice stays until the next run
    std::cout << "ListWidget 你选择了: " << item->text().toStdString() << std::endl;
    // Plain text: what the model wrote is shown as written, never as markup.
    show_row(item);
}

void MainWindow::show_error(const QString& title, const QString& text) { show_warning(this, title, text); }

void MainWindow::hold_runs_for_tests(bool hold) {
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        hold_runs_ = hold;
    }
    hold_changed_.notify_all();
}

void MainWindow::wake_held_worker() {
    // Taken and let go, so that a worker between its check and its wait
    // sees the change before it sleeps.
    { std::lock_guard<std::mutex> lock(hold_mutex_); }
    hold_changed_.notify_all();
}

SamplingControl MainWindow::control_for(const Channel& progress) const {
    SamplingControl control;
    // The channel is captured by value because the control is used after this method has returned.
    // An empty channel leaves progress unset.
    if (progress) control.progress = [progress](int percent) { progress(std::to_string(percent)); };
    // A pointer to the window's own flag, so the window has to outlive whatever uses the control;
    // the destructor waits for the worker for this reason.
    control.stop = &stop_;
    return control;
}

RunInputs MainWindow::run_inputs() const {
    RunInputs inputs;
    inputs.arg = arg_data;
    inputs.seed = run_seed_;
    inputs.live_text = live_text_;
    inputs.token_delay_ms = token_delay_ms_;
    inputs.failure = fail_next_run_;
    return inputs;
}

void MainWindow::analyse(const Channel& pthreadsignalprogress, const Channel& resultstr, const Channel& partial,
                         const RunInputs* given) {
    RunInputs inputs = given ? *given : run_inputs();
    RunHooks hooks;
    hooks.resources = [this, failure = inputs.failure] {
        if (!failure.empty()) throw GenerationError(failure);
        std::lock_guard<std::mutex> lock(variants_->mutex());
        return RunResources{model, tokenizer, device};
    };
    hooks.progress = [&](int percent) {
        if (inputs.token_delay_ms > 0) QThread::msleep(static_cast<unsigned long>(inputs.token_delay_ms));
        if (pthreadsignalprogress) pthreadsignalprogress(std::to_string(percent));
        std::unique_lock<std::mutex> lock(hold_mutex_);
        hold_changed_.wait(lock, [this] { return !hold_runs_ || stop_ || closing_; });
    };
    hooks.result = resultstr;
    if (inputs.live_text) hooks.partial = partial;
    hooks.stop = &stop_;
    if (inputs.seed) hooks.random = make_random_source(*inputs.seed);
    plumaris::analyse(inputs.arg, generated, hooks, std::cout);
}

std::vector<int64_t> MainWindow::generate(const Channel& pthreadsignalprogress, int64_t n_ctx,
                                          const GPT2LMHeadModel& model_, const std::vector<int64_t>& context,
                                          int length, const Tokenizer& tokenizer_, double temperature,
                                          int64_t top_k, double top_p, double repitition_penalty,
                                          const std::string& device_, bool is_fast_pattern) {
    return plumaris::generate(n_ctx, model_, context, length, tokenizer_, temperature, top_k, top_p,
                              repitition_penalty, device_, is_fast_pattern, control_for(pthreadsignalprogress));
}

std::vector<int64_t> MainWindow::sample_sequence(const Channel& pthreadsignalprogress, const GPT2LMHeadModel& model_,
                                                 const std::vector<int64_t>& context, int length, int64_t n_ctx,
                                                 const Tokenizer& tokenizer_, double temperature, int64_t top_k,
                                                 double top_p, double repitition_penalty, const std::string& device_) {
    return plumaris::sample_sequence(model_, context, length, n_ctx, tokenizer_, temperature, top_k, top_p,
                                     repitition_penalty, device_, control_for(pthreadsignalprogress));
}

std::vector<int64_t> MainWindow::fast_sample_sequence(const GPT2LMHeadModel& model_, const std::vector<int64_t>& context,
                                                      int length, double temperature, int64_t top_k, double top_p,
                                                      const std::string& device_) {
    // This path has no progress channel, so its control carries only the stop flag. It takes no
    // repetition penalty either, unlike sample_sequence().
    return plumaris::fast_sample_sequence(model_, context, length, temperature, top_k, top_p, device_,
                                          control_for(nullptr));
}

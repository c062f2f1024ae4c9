#include "main_window.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTime>
#include <QtWidgets/QLabel>
#include <QtWidgets/QAction>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtCore/QRegularExpression>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextCursor>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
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
#include "plumaris_version.h"
#include "autosave_watch.h"
#include "draft_file.h"
#include "results_actions.h"
#include "run_groups.h"
#include "settings_dialog.h"
#include "suggested_models.h"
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
    model_label_ = new QLabel(this);
    statusbar->addPermanentWidget(model_label_);
    save_timer_.setSingleShot(true);
    save_timer_.setInterval(500);
    connect(&save_timer_, &QTimer::timeout, this, &MainWindow::save_state);
    const int restored_variant = restore_state();
    // The variant shown first is loaded before the window appears.
    if (restored_variant != 0) {
        try {
            load_variant(restored_variant);
        } catch (const std::exception& e) {
            std::cerr << "The saved variant could not be loaded: " << e.what() << std::endl;
            const QSignalBlocker block(modulecomboBox);
            modulecomboBox->setCurrentIndex(0);
        }
    }
    if (current_variant_ < 0) {
        try {
            load_variant(0);
        } catch (const std::exception&) {
            arg_data.select(0);
            throw;  // nothing loaded: start-up cannot go on
        }
    }
    show_loaded_variant();
    if (!restore_notice_.isEmpty()) statusbar->showMessage(restore_notice_ + QStringLiteral("  ") + statusbar->currentMessage());
    connect(modulecomboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::selectionchange);
    connect(analyseButton, &QPushButton::clicked, this, &MainWindow::onbutton_clicked);
    connect(listWidget, &QListWidget::itemClicked, this, &MainWindow::listWidgetclicked);
    connect(listWidget, &QListWidget::itemDoubleClicked, this, &MainWindow::continue_from);
    listWidget->setItemDelegate(new RunHeaderDelegate(listWidget));
    results_ = new ResultsActions(listWidget, this, [this] { schedule_save(); });
    draft_file_ = new DraftFile(textEdit, this);
    autosave_ = new AutosaveWatch(this, statusbar, draft_file_);
    QMenu* file = menubar->addMenu(tr("File"));
    connect(file->addAction(tr("New draft")), &QAction::triggered, draft_file_, &DraftFile::new_draft);
    QAction* open = file->addAction(tr("Open draft..."));
    open->setShortcut(QKeySequence::Open);
    connect(open, &QAction::triggered, draft_file_, &DraftFile::open);
    QAction* save = file->addAction(tr("Save draft"));
    save->setShortcut(QKeySequence::Save);
    connect(save, &QAction::triggered, draft_file_, &DraftFile::save);
    connect(file->addAction(tr("Save draft as...")), &QAction::triggered, draft_file_, &DraftFile::save_as);
    file->addSeparator();
    connect(file->addAction(tr("Export results...")), &QAction::triggered, results_, &ResultsActions::export_rows);
    file->addSeparator();
    QAction* quit = file->addAction(tr("Quit"));
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);
    QMenu* generation = menubar->addMenu(tr("Generate"));
    QAction* settings = generation->addAction(tr("Settings..."));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, &MainWindow::edit_run_settings);
    download_real_ = generation->addAction(QString());
    download_real_->setVisible(false);
    connect(download_real_, &QAction::triggered, this, [this] {
        const auto suggestion = hub::suggested_model(MODEL_VARIANTS[current_variant_].prefix);
        if (suggestion && !download_->busy()) {
            download_->start(current_variant_, QString::fromStdString(suggestion->repository),
                             modulecomboBox->itemText(current_variant_));
        }
    });
    offer_full_model();
    generation->addSeparator();
    // The run's own keys are the editor's and the list's (Ctrl+Enter, Esc,
    // Enter); the menu names them without binding them twice.
    start_action_ = generation->addAction(tr("Start") + QStringLiteral("\tCtrl+Enter"));
    connect(start_action_, &QAction::triggered, this, [this] {
        if (analyseButton->isEnabled()) onbutton_clicked();
    });
    stop_action_ = generation->addAction(tr("Stop") + QStringLiteral("\tEsc"));
    connect(stop_action_, &QAction::triggered, this, &MainWindow::stop_run);
    continue_action_ = generation->addAction(tr("Continue from the shown row") + QStringLiteral("\tEnter"));
    connect(continue_action_, &QAction::triggered, this, [this] {
        if (listWidget->currentItem() != nullptr) continue_from(listWidget->currentItem());
    });
    // Shown enabled when they would act; each checks again when triggered.
    connect(generation, &QMenu::aboutToShow, this, [this] {
        stop_action_->setEnabled(run_under_way());
        start_action_->setEnabled(analyseButton->isEnabled());
        continue_action_->setEnabled(listWidget->currentItem() != nullptr);
    });
    QMenu* help = menubar->addMenu(tr("Help"));
    connect(help->addAction(tr("Guide")), &QAction::triggered, this, &MainWindow::show_guide);
    connect(help->addAction(tr("About Plumaris")), &QAction::triggered, this, &MainWindow::show_about);
    download_ = new DownloadFlow(this);
    connect(download_, &DownloadFlow::status, statusbar, [this](const QString& m) { statusbar->showMessage(m); });
    connect(download_, &DownloadFlow::ended, this, &MainWindow::show_loaded_variant);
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
}

MainWindow::~MainWindow() {
    closing_ = true;
    stop_ = true;
    wake_held_worker();
    delete download_;  // cancels a download, keeping its bytes for the next one
    download_ = nullptr;
    thread.reset();  // waits for the worker before the model and tokenizer go
    loader_.reset();  // and for a variant being loaded
    save_state();
}

int MainWindow::restore_state() {
    DraftState state;
    QString aside, aside_error;
    switch (store_.load(state, &aside, &aside_error)) {
        case DraftStore::Loaded::Fresh:
            return 0;
        case DraftStore::Loaded::Damaged:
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
    for (const auto& row : state.rows) {
        dict.insert(row.label, row.text);
        auto* item = new QListWidgetItem(row.label, listWidget);
        item->setData(Qt::UserRole, row.text);
        if (!row.continuation.isEmpty()) item->setData(kContinuationRole, row.continuation);
        if (!row.settings.isEmpty()) item->setToolTip(row.settings);
        set_starts_run(item, row.run_start);
    }
    run_settings_ = RunSettings::from_json(state.settings);
    samples_received_ = state.next_number;
    if (state.length_index < comboBox->count()) comboBox->setCurrentIndex(state.length_index);
    if (state.variant >= modulecomboBox->count()) return 0;
    const QSignalBlocker block(modulecomboBox);
    modulecomboBox->setCurrentIndex(state.variant);
    return state.variant;
}

void MainWindow::schedule_save() {
    if (!save_timer_.isActive()) save_timer_.start();
}

void MainWindow::save_state() { autosave(closing_); }

void MainWindow::autosave(bool quiet) {
    save_timer_.stop();
    DraftState state;
    state.draft = textEdit->toPlainText();
    for (int i = 0; i < listWidget->count(); ++i) {
        const QListWidgetItem* item = listWidget->item(i);
        state.rows.append({item->text(), item->data(Qt::UserRole).toString(), item->data(kContinuationRole).toString(),
                           item->toolTip(), starts_run(item)});
    }
    state.variant = std::max(current_variant_, 0);
    state.length_index = comboBox->currentIndex();
    state.next_number = samples_received_;
    state.settings = run_settings_.to_json();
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

void MainWindow::come_forward() {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    statusbar->showMessage(tr("Plumaris was started again: this window keeps your work."));
}

void MainWindow::load_variant(int index) {
    install_variant(index, load_model_directory(variant_dir(index)));
}

void MainWindow::install_variant(int index, RunResources loaded) {
    // Built completely before it replaces the loaded variant, so a running
    // worker only ever sees a whole variant.
    {
        std::lock_guard<std::mutex> lock(variant_mutex_);
        device = std::move(loaded.device);
        tokenizer = std::move(loaded.tokenizer);
        model = std::move(loaded.model);
    }
    arg_data.select(index);
    current_variant_ = index;
    ++variant_loads_;
    schedule_save();
}

void MainWindow::selectionchange(int index) {
    // Each variant chosen is loaded in turn, off the GUI thread.
    if (loader_) {
        load_queue_.append(index);
        return;
    }
    if (index == current_variant_) return;
    start_loading(index);
}

void MainWindow::start_loading(int index) {
    loader_ = std::make_unique<Loadthread>(index, load_delay_ms_);
    connect(loader_.get(), &QThread::finished, this, &MainWindow::variant_loaded);
    statusbar->showMessage(tr("Loading %1 from %2 ...")
                               .arg(modulecomboBox->itemText(index), QString::fromStdString(loader_->model_path())));
    loader_->start();
}

void MainWindow::variant_loaded() {
    const std::unique_ptr<Loadthread> done = std::move(loader_);
    done->wait();
    const bool last = load_queue_.isEmpty();
    if (done->error().isEmpty()) {
        install_variant(done->index(), done->take_loaded());
        show_loaded_variant();
    } else {
        if (last) {
            const QSignalBlocker block(modulecomboBox);
            modulecomboBox->setCurrentIndex(current_variant_);
        }
        show_loaded_variant();
        show_load_failure(done->index(), done->error());
    }
    while (!load_queue_.isEmpty()) {
        const int next = load_queue_.takeFirst();
        if (next != current_variant_) {
            start_loading(next);
            return;
        }
    }
    if (thread && thread->isRunning()) return;
    analyseButton->setEnabled(true);
    if (start_held_) {
        // A Start pressed while the variant loaded: the run begins now, with
        // the variant chosen; when that one did not load, the box says why
        // and no run begins.
        start_held_ = false;
        if (done->error().isEmpty()) onbutton_clicked();
    }
}

void MainWindow::show_load_failure(int index, const QString& error) {
    const QString user_dir = QString::fromStdString(user_variant_dir(index));
    bool missing = false;  // no model at all, rather than one that does not load
    try {
        missing = !describe_variant(index).present;
    } catch (const std::exception&) {
        // Its files are there but unreadable: the load error says why.
    }
    const auto suggestion = hub::suggested_model(MODEL_VARIANTS[index].prefix);
    const QString label = modulecomboBox->itemText(index);
    // First a plain sentence for the writer, then the ways forward; the
    // technical message under "Show Details".
    QString text = missing ? tr("%1 has no model on this computer yet.").arg(label)
                           : tr("The model of %1 could not be read.").arg(label);
    text += QStringLiteral(" ") +
            tr("The variant \"%1\" stays in use.").arg(modulecomboBox->itemText(current_variant_));
    QStringList ways;
    if (missing && suggestion) {
        ways << tr("Download a model for it from the model hub (below).");
    } else if (missing) {
        ways << tr("Download one from the model hub with \"plumaris-cli pull OWNER/NAME --variant %1\".").arg(label);
    }
    ways << tr("Put a model directory of your own (config.json, model.safetensors or pytorch_model.bin, vocab.txt) "
               "at %1.")
                .arg(user_dir);
    if (missing) ways << tr("Train one with \"plumaris-train --corpus FILE --variant %1\".").arg(label);
    text += QStringLiteral("\n\n") + tr("Ways forward:") + QStringLiteral("\n• ") + ways.join(QStringLiteral("\n• "));
    auto* box = new QMessageBox(QMessageBox::Warning, tr("The model variant could not be loaded"), text,
                                QMessageBox::Close, this);
    box->setTextFormat(Qt::PlainText);
    box->setDetailedText(error);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (missing && suggestion && !download_->busy()) {
        const QString repository = QString::fromStdString(suggestion->repository);
        box->setInformativeText(tr("Plumaris can download a model for %1 from the model hub: %2 (%3).")
                                    .arg(label, repository, tr("about %1 MB").arg(suggestion->megabytes)));
        QPushButton* download = box->addButton(tr("Download"), QMessageBox::AcceptRole);
        box->setDefaultButton(download);
        connect(download, &QPushButton::clicked, this,
                [this, index, repository, label] { download_->start(index, repository, label); });
    }
    box->open();
}

void MainWindow::offer_full_model() {
    if (!download_real_ || current_variant_ < 0) return;
    // From the demo to a real model: the variant's suggested one, when it has one.
    const bool demo = arg_data.model_path != user_variant_dir(current_variant_);
    const auto suggestion = hub::suggested_model(MODEL_VARIANTS[current_variant_].prefix);
    download_real_->setVisible(demo && suggestion.has_value());
    if (suggestion) {
        download_real_->setText(tr("Download a full model for %1 (%2, %3)...")
                                    .arg(modulecomboBox->itemText(current_variant_),
                                         QString::fromStdString(suggestion->repository),
                                         tr("about %1 MB").arg(suggestion->megabytes)));
    }
}

void MainWindow::show_guide() {
    auto* box = new QMessageBox(QMessageBox::Information, tr("Guide"), QString(), QMessageBox::Close, this);
    box->setTextFormat(Qt::PlainText);
    box->setText(tr(
        "Write in the editor on the left; its last line is the prompt. Start (or Ctrl+Enter) writes samples that "
        "continue it, all at once; the first one grows on the right and the rows appear in the list when the run "
        "ends. Esc stops a run and keeps every sample as far as it went.\n\n"
        "Click a row to read it; double-click it (or press Enter) to add what it wrote after your draft, then "
        "Start again to go on. Ctrl+Z in the editor takes it back. Ctrl+C copies the selected samples, Delete "
        "removes them, and the right-click menu exports them.\n\n"
        "Generate → Settings sets how adventurous the samples are (temperature, top-k, top-p, repetition "
        "penalty), the sampler, how many samples a run writes, a fixed seed for repeatable runs, and whether the "
        "model reads the last line or the whole draft.\n\n"
        "Models: each variant reads its model from your data directory (~/.local/share/plumaris/<prefix>model/) "
        "or uses the small demo model that comes with Plumaris. Generate offers to download a full model for a "
        "variant that has one; plumaris-cli pull downloads any GPT-2 model with a Chinese vocabulary from the "
        "model hub, and plumaris-train trains one on a text of your own.\n\n"
        "Your draft, the samples and the settings are saved as you work and come back when the window opens."));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindow::show_about() {
    QString model_line;
    try {
        const VariantInfo info = describe_variant(current_variant_);
        model_line = tr("Loaded model: %1, %2 M parameters, %3, from %4")
                         .arg(QString::fromStdString(info.label))
                         .arg(static_cast<double>(info.parameters) / 1e6, 0, 'f', 1)
                         .arg(QString::fromStdString(info.precision), QString::fromStdString(info.source));
    } catch (const std::exception& e) {
        model_line = QString::fromStdString(e.what());
    }
    auto* box = new QMessageBox(QMessageBox::Information, tr("About Plumaris"), QString(), QMessageBox::Close, this);
    box->setTextFormat(Qt::PlainText);
    box->setText(tr("Plumaris %1: continues Chinese text with a GPT-2 model on your own computer.")
                     .arg(QStringLiteral(PLUMARIS_VERSION)) +
                 QStringLiteral("\n\n") +
                 tr("Free software under the GNU General Public License, version 3 or later.") +
                 QStringLiteral("\n\n") + model_line);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

int MainWindow::chosen_length() const {
    // The placeholder item keeps the length the last run used.
    if (comboBox->currentText() == QStringLiteral("生成字数")) return arg_data.length;
    return comboBox->currentText().toInt();
}

void MainWindow::edit_run_settings() {
    auto* dialog = new SettingsDialog(run_settings_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->set_run_context(QString::fromStdString(arg_data.model_path), chosen_length());
    connect(dialog, &QDialog::accepted, this, [this, dialog] { set_run_settings(dialog->settings()); });
    dialog->open();
}

void MainWindow::set_run_settings(const RunSettings& settings) {
    run_settings_ = settings;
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

void MainWindow::show_loaded_variant() {
    std::shared_ptr<GPT2LMHeadModel> current;
    {
        std::lock_guard<std::mutex> lock(variant_mutex_);
        current = model;
    }
    if (!current) return;
    const QString precision = current->stored_dtype().empty() ? QStringLiteral("pytorch_model.bin")
                                                              : QString::fromStdString(current->stored_dtype());
    const bool demo = arg_data.model_path != user_variant_dir(current_variant_);
    offer_full_model();
    if (model_label_) {
        // Always in view, whatever passing messages the status bar shows.
        model_label_->setText(tr("%1 · %2 M parameters · %3").arg(modulecomboBox->itemText(current_variant_))
                                  .arg(static_cast<double>(current->parameter_count()) / 1e6, 0, 'f', 1)
                                  .arg(precision) +
                              (demo ? QStringLiteral(" · ") + tr("demo") : QString()));
    }
    statusbar->showMessage(tr("%1: %2 M parameters, %3, context %4, %5")
                               .arg(modulecomboBox->itemText(current_variant_))
                               .arg(static_cast<double>(current->parameter_count()) / 1e6, 0, 'f', 1)
                               .arg(precision)
                               .arg(current->n_ctx())
                               .arg(QString::fromStdString(arg_data.model_path)));
}

void MainWindow::onbutton_clicked() {
    if (loader_) {  // held until the variant is ready
        start_held_ = true;
        analyseButton->setEnabled(false);
        statusbar->showMessage(tr("The run starts as soon as %1 is loaded ...")
                                   .arg(modulecomboBox->itemText(loader_->index())));
        return;
    }
    const QString text = textEdit->toPlainText();
    std::shared_ptr<Tokenizer> current;
    int64_t context = 0;
    {
        std::lock_guard<std::mutex> lock(variant_mutex_);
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
        show_error(tr("Nothing to continue"),
                   tr("The last line of the prompt is empty or holds nothing the model can read. "
                      "Write the text to continue on the last line."));
        return;
    }
    analyseButton->setEnabled(false);
    arg_data.prefix = prefix;
    textEdit->setPlaceholderText(QString::fromStdString(prefix));  // an empty editor continues it next
    run_prompt_text_ = QString::fromStdString(sample_text(*current, ids));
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
                   modulecomboBox->itemText(current_variant_) + QStringLiteral(" · ") + run_settings_.summary();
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
    thread = std::make_unique<Runthread>(this);  // the previous worker is waited for here
    connect(thread.get(), &Runthread::_signal, this, &MainWindow::call_backlog);
    connect(thread.get(), &Runthread::_signal_result, this, &MainWindow::call_backresult);
    connect(thread.get(), &Runthread::_signal_finish, this, &MainWindow::call_backfinished);
    connect(thread.get(), &Runthread::_signal_error, this, &MainWindow::call_backfailed);
    connect(thread.get(), &Runthread::_signal_partial, this, &MainWindow::call_backpartial);
    thread->start();
}

void MainWindow::call_backlog(QString msg) { progressBar->setValue(msg.toInt()); }

void MainWindow::call_backresult(QString msg) {
    // The number counts every sample received, so each label is new even
    // when the text starts the same way; the row keeps its own text, so two
    // rows with equal labels still show their own samples.
    const std::u32string head = msg.toStdU32String().substr(0, 16);
    QString label = QStringLiteral("Item") + QString::number(samples_received_++) + QString::fromStdU32String(head);
    label.remove(QLatin1Char('\n'));
    dict.insert(label, msg);
    auto* item = new QListWidgetItem(label, listWidget);
    item->setData(Qt::UserRole, msg);
    item->setToolTip(run_summary_);
    set_starts_run(item, run_rows_++ == 0);
    // What the sample adds to the prompt: the text after the prompt as the
    // tokenizer read it (lower case, [UNK] for what it does not know).
    if (msg.startsWith(run_prompt_text_)) item->setData(kContinuationRole, msg.mid(run_prompt_text_.size()));
    if (follow_live_) textBrowser->setPlainText(msg);
    schedule_save();
}

void MainWindow::call_backpartial(QString msg) {
    if (!follow_live_) return;
    textBrowser->setPlainText(msg);
    textBrowser->moveCursor(QTextCursor::End);
}

bool MainWindow::run_under_way() const { return thread && thread->isRunning() && !analyseButton->isEnabled(); }

void MainWindow::stop_run() {
    if (run_under_way()) {
        stop_ = true;
        wake_held_worker();
    }
}

void MainWindow::continue_from(QListWidgetItem* item) {
    const QVariant continuation = item->data(kContinuationRole);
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
    if (event->type() != QEvent::KeyPress) return QMainWindow::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (watched == textEdit && enter && (key->modifiers() & Qt::ControlModifier)) {
        if (analyseButton->isEnabled()) onbutton_clicked();
        return true;
    }
    if (watched == listWidget && enter && key->modifiers() == Qt::NoModifier && listWidget->currentItem()) {
        continue_from(listWidget->currentItem());
        return true;
    }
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
    statusbar->showMessage(tr("%1 samples written.").arg(run_rows_));
}

void MainWindow::call_backfailed(QString msg) {
    analyseButton->setEnabled(true);
    progressBar->setValue(0);
    statusbar->clearMessage();
    show_error(tr("Generation failed"), msg);
}

void MainWindow::listWidgetclicked(QListWidgetItem* item) {
    follow_live_ = false;  // the writer's choice stays until the next run
    std::cout << "ListWidget 你选择了: " << item->text().toStdString() << std::endl;
    // Plain text: what the model wrote is shown as written, never as markup.
    textBrowser->setPlainText(item->data(Qt::UserRole).toString());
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
    if (progress) control.progress = [progress](int percent) { progress(std::to_string(percent)); };
    control.stop = &stop_;
    return control;
}

void MainWindow::analyse(const Channel& pthreadsignalprogress, const Channel& resultstr, const Channel& partial) {
    RunHooks hooks;
    const std::string failure = std::exchange(fail_next_run_, std::string());
    hooks.resources = [this, failure] {
        if (!failure.empty()) throw GenerationError(failure);
        std::lock_guard<std::mutex> lock(variant_mutex_);
        return RunResources{model, tokenizer, device};
    };
    hooks.progress = [&](int percent) {
        if (const int delay = token_delay_ms_) QThread::msleep(static_cast<unsigned long>(delay));
        if (pthreadsignalprogress) pthreadsignalprogress(std::to_string(percent));
        std::unique_lock<std::mutex> lock(hold_mutex_);
        hold_changed_.wait(lock, [this] { return !hold_runs_ || stop_ || closing_; });
    };
    hooks.result = resultstr;
    if (live_text_) hooks.partial = partial;
    hooks.stop = &stop_;
    if (run_seed_) hooks.random = make_random_source(*run_seed_);
    plumaris::analyse(arg_data, generated, hooks, std::cout);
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
    return plumaris::fast_sample_sequence(model_, context, length, temperature, top_k, top_p, device_,
                                          control_for(nullptr));
}

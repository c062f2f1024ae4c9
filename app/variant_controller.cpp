/*
 * Keeps one variant in use and replaces it only with another that has loaded completely. At
 * start-up load_at_start() loads on the calling thread; later choices go through start_loading(),
 * a Loadthread and loader_finished(), which installs the result or shows why it failed and then
 * takes up the next queued choice. Both paths end in install(), which swaps the window's device,
 * tokenizer and model under mutex_. One loader runs at a time, and a non-null loader_ is what
 * marks a load in progress.
 */
#include "variant_controller.h"

#include <QtCore/QTimer>
#include <QtWidgets/QAction>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStatusBar>

#include <filesystem>
#include <iostream>

#include "arg.h"
#include "download_flow.h"
#include "gpt2_model.h"
#include "main_window.h"
#include "suggested_models.h"
#include "tokenizer.h"
#include "variant_info.h"

using namespace plumaris;

VariantController::VariantController(MainWindow* window, DownloadFlow* download)
    : QObject(window), window_(window), download_(download) {
    model_label_ = new QLabel(window_);
    window_->statusbar->addPermanentWidget(model_label_);
}

VariantController::~VariantController() { abandon_loading(); }

void VariantController::abandon_loading() {
    // Destroying the loader blocks until its thread ends; what it loaded is dropped without being
    // installed.
    queue_.clear();
    loader_.reset();
}

QString VariantController::label(int index) const { return window_->modulecomboBox->itemText(index); }

void VariantController::load_at_start(int first) {
    // The wanted variant comes first and the rest follow in table order: with four variants and
    // first = 2 the order is 2, 0, 1, 3.
    QList<int> order{first};
    for (int i = 0; i < MODEL_VARIANT_COUNT; ++i) {
        if (i != first) order.append(i);
    }
    std::string errors;
    QString first_error;
    for (const int index : order) {
        const std::string directory = variant_dir(index);
        try {
            install(index, directory, load_model_directory(directory));
            break;
        } catch (const std::exception& e) {
            std::cerr << label(index).toStdString() << " could not be loaded: " << e.what() << std::endl;
            errors += (errors.empty() ? "" : "\n") + label(index).toStdString() + ": " + e.what();
            if (index == first) first_error = QString::fromStdString(e.what());
        }
    }
    // Only install() sets current_, which starts at -1, so a negative value here means that every
    // load threw.
    if (current_ < 0) {
        window_->arg_data.select(first);
        throw NoVariantLoads(errors, tr("None of the model variants could be loaded. Put a model directory "
                                        "(config.json, model.safetensors or pytorch_model.bin, vocab.txt) at %1, "
                                        "or download one with \"plumaris-cli pull OWNER/NAME --variant %2\".")
                                         .arg(QString::fromStdString(user_variant_dir(first)), label(first)));
    }
    // Unblocked, setCurrentIndex() would signal a change as if the writer had chosen the variant.
    const QSignalBlocker block(window_->modulecomboBox);
    window_->modulecomboBox->setCurrentIndex(current_);
    if (current_ != first) {
        std::cerr << "The window opens with " << label(current_).toStdString() << "." << std::endl;
        // Once the window is shown, over it.
        const std::string directory = variant_dir(first);
        // A zero timer fires once the event loop runs. The lambda holds copies because this
        // function's locals are gone by then, and `this` as context cancels it if the controller
        // is destroyed first.
        QTimer::singleShot(0, this, [this, first, directory, first_error] {
            show_failure(first, directory, first_error, true);
        });
    }
}

void VariantController::choose(int index) {
    // Each variant chosen is loaded in turn, off the GUI thread.
    if (loader_) {
        // Not compared with current_ here: which variant will be in use when the queue reaches
        // this entry is not known yet, so loader_finished() compares then.
        queue_.append(index);
        return;
    }
    if (index == current_) return;
    start_loading(index, variant_dir(index));
}

void VariantController::load_from(int index, const std::string& directory) {
    if (loader_) return;  // the variant being loaded comes first; the writer can ask again
    start_loading(index, directory);
}

void VariantController::start_loading(int index, const std::string& directory) {
    loader_ = std::make_unique<Loadthread>(index, directory, load_delay_ms_);
    // Connected before start(), so that even an instant failure is noticed. The signal comes from
    // the worker thread and is queued to this object's thread, where the window may be touched.
    connect(loader_.get(), &QThread::finished, this, &VariantController::loader_finished);
    window_->statusbar->showMessage(
        tr("Loading %1 from %2 ...").arg(label(index), QString::fromStdString(loader_->model_path())));
    loader_->start();
}

void VariantController::loader_finished() {
    // Emptying loader_ first lets start_loading() below put a new loader there, while `done` keeps
    // the finished one readable until the end of this function.
    const std::unique_ptr<Loadthread> done = std::move(loader_);
    done->wait();
    // With more choices queued, the selector already shows a later one and must not be pulled back
    // to this result.
    const bool last = queue_.isEmpty();
    if (done->error().isEmpty()) {
        install(done->index(), done->model_path(), done->take_loaded());
        if (last && window_->modulecomboBox->currentIndex() != current_) {  // loaded from the failure box
            const QSignalBlocker block(window_->modulecomboBox);
            window_->modulecomboBox->setCurrentIndex(current_);
        }
        show_loaded();
    } else {
        if (last) {
            const QSignalBlocker block(window_->modulecomboBox);
            window_->modulecomboBox->setCurrentIndex(current_);
        }
        show_loaded();
        show_failure(done->index(), done->model_path(), done->error());
    }
    // With variant 1 in use and 1, 3 queued, the 1 is skipped and 3 is loaded. settled() waits
    // until the queue is used up and reports the load that finished last.
    while (!queue_.isEmpty()) {
        const int next = queue_.takeFirst();
        if (next != current_) {
            start_loading(next, variant_dir(next));
            return;
        }
    }
    emit settled(done->error().isEmpty());
}

void VariantController::install(int index, const std::string& directory, RunResources loaded) {
    // Built completely before it replaces the loaded variant, so a running
    // worker only ever sees a whole variant.
    {
        // One lock spans all three moves, so a reader holding mutex_ cannot pair the new tokenizer
        // with the old model.
        std::lock_guard<std::mutex> lock(mutex_);
        window_->device = std::move(loaded.device);
        window_->tokenizer = std::move(loaded.tokenizer);
        window_->model = std::move(loaded.model);
    }
    window_->arg_data.select(index);
    if (directory != window_->arg_data.model_path) {  // a directory other than the variant's first choice
        window_->arg_data.model_path = directory;
        // The name is appended as it is, so `directory` has to end in a slash, as the demo path
        // from show_failure() does.
        window_->arg_data.tokenizer_path = directory + "vocab.txt";
    }
    current_ = index;
    ++loads_;
    // Emitted last, so that handlers already find the new index, paths and load count.
    emit installed();
}

void VariantController::show_failure(int index, const std::string& directory, const QString& error, bool at_start) {
    const QString user_dir = QString::fromStdString(user_variant_dir(index));
    // The writer's own model failed and the program's demo of the variant is whole: offered instead.
    const std::string demo = resource_path(std::string(MODEL_VARIANTS[index].prefix) + "model/");
    std::error_code ec;
    // The demo is offered only if the failed directory was the writer's own, so a demo that failed
    // to load is not offered again. The error_code overload makes an unreadable path count as no
    // directory instead of throwing.
    const bool offer_demo = directory == user_variant_dir(index) && std::filesystem::is_directory(demo, ec) &&
                            missing_model_files(demo).empty();
    bool missing = false;  // no model at all, rather than one that does not load
    try {
        missing = !describe_variant(index).present;
    } catch (const std::exception&) {
        // Its files are there but unreadable: the load error says why.
    }
    const auto suggestion = hub::suggested_model(MODEL_VARIANTS[index].prefix);
    const QString name = label(index);
    // First a plain sentence for the writer, then the ways forward; the
    // technical message under "Show Details".
    QString text = missing ? tr("%1 has no model on this computer yet.").arg(name)
                           : tr("The model of %1 could not be read.").arg(name);
    text += QStringLiteral(" ") + (at_start ? tr("The window opens with the variant \"%1\".").arg(label(current_))
                                            : tr("The variant \"%1\" stays in use.").arg(label(current_)));
    QStringList ways;
    if (offer_demo) ways << tr("Use the small demo model that comes with Plumaris (below).");
    if (missing && suggestion) {
        ways << tr("Download a model for it from the model hub (below).");
    } else if (missing) {
        ways << tr("Download one from the model hub with \"plumaris-cli pull OWNER/NAME --variant %1\".").arg(name);
    }
    ways << tr("Put a model directory of your own (config.json, model.safetensors or pytorch_model.bin, vocab.txt) "
               "at %1.")
                .arg(user_dir);
    if (missing) ways << tr("Train one with \"plumaris-train --corpus FILE --variant %1\".").arg(name);
    text += QStringLiteral("\n\n") + tr("Ways forward:") + QStringLiteral("\n• ") + ways.join(QStringLiteral("\n• "));
    auto* box = new QMessageBox(QMessageBox::Warning, tr("The model variant could not be loaded"), text,
                                QMessageBox::Close, window_);
    box->setTextFormat(Qt::PlainText);
    box->setDetailedText(error);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box gets one extra button at most: the demo comes before the download, which needs a
    // suggested model and no download already running.
    if (offer_demo) {
        box->setInformativeText(tr("Your model of %1 in %2 could not be read; the demo model that comes with "
                                   "Plumaris can be used meanwhile.")
                                    .arg(name, user_dir));
        QPushButton* use = box->addButton(tr("Use the demo model"), QMessageBox::AcceptRole);
        box->setDefaultButton(use);
        // load_from() ignores the click if another variant is loading by then.
        connect(use, &QPushButton::clicked, this, [this, index, demo] { load_from(index, demo); });
    } else if (missing && suggestion && !download_->busy()) {
        const QString repository = QString::fromStdString(suggestion->repository);
        box->setInformativeText(tr("Plumaris can download a model for %1 from the model hub: %2 (%3).")
                                    .arg(name, repository, tr("about %1 MB").arg(suggestion->megabytes)));
        QPushButton* download = box->addButton(tr("Download"), QMessageBox::AcceptRole);
        box->setDefaultButton(download);
        connect(download, &QPushButton::clicked, this,
                [this, index, repository, name] { download_->start(index, repository, name); });
    }
    // open() returns at once and the box outlives this function, which is why it is on the heap
    // and deletes itself on closing.
    box->open();
}

void VariantController::add_full_model_action(QMenu* menu) {
    download_real_ = menu->addAction(QString());
    download_real_->setVisible(false);
    connect(download_real_, &QAction::triggered, this, [this] {
        const auto suggestion = hub::suggested_model(MODEL_VARIANTS[current_].prefix);
        if (suggestion && !download_->busy()) {
            download_->start(current_, QString::fromStdString(suggestion->repository), label(current_));
        }
    });
    offer_full_model();
}

void VariantController::offer_full_model() {
    // Both add_full_model_action() and show_loaded() call this, so either the menu item or a
    // loaded variant may still be absent.
    if (!download_real_ || current_ < 0) return;
    // From the demo to a real model: the variant's suggested one, when it has one.
    const bool demo = window_->arg_data.model_path != user_variant_dir(current_);
    const auto suggestion = hub::suggested_model(MODEL_VARIANTS[current_].prefix);
    // Any directory but the writer's own counts as the demo; without a suggested model the item
    // stays hidden.
    download_real_->setVisible(demo && suggestion.has_value());
    if (suggestion) {
        download_real_->setText(tr("Download a full model for %1 (%2, %3)...")
                                    .arg(label(current_), QString::fromStdString(suggestion->repository),
                                         tr("about %1 MB").arg(suggestion->megabytes)));
    }
}

void VariantController::show_loaded() {
    std::shared_ptr<GPT2LMHeadModel> current;
    std::shared_ptr<Tokenizer> tokenizer;
    {
        // The copied pointers keep this model and tokenizer alive after the lock is released, so
        // the queries below run without holding it.
        std::lock_guard<std::mutex> lock(mutex_);
        current = window_->model;
        tokenizer = window_->tokenizer;
    }
    if (!current) return;
    window_->note_lengths();
    // An empty stored type stands for weights from pytorch_model.bin, so that file's name is shown
    // in place of a type.
    const QString precision = current->stored_dtype().empty() ? QStringLiteral("pytorch_model.bin")
                                                              : QString::fromStdString(current->stored_dtype());
    const bool demo = window_->arg_data.model_path != user_variant_dir(current_);
    offer_full_model();
    // Always in view, whatever passing messages the status bar shows.
    model_label_->setText(tr("%1 · %2 M parameters · %3").arg(label(current_))
                              .arg(static_cast<double>(current->parameter_count()) / 1e6, 0, 'f', 1)
                              .arg(precision) +
                          (demo ? QStringLiteral(" · ") + tr("demo") : QString()));
    const QString kind = tokenizer ? tr(tokenizer_kind_name(tokenizer->kind())) : QString();
    // The count is given in millions with one decimal: 12,345,678 parameters read as 12.3 M.
    window_->statusbar->showMessage(tr("%1: %2 M parameters, %3, %4 tokenizer, context %5, %6")
                                        .arg(label(current_))
                                        .arg(static_cast<double>(current->parameter_count()) / 1e6, 0, 'f', 1)
                                        .arg(precision)
                                        .arg(kind)
                                        .arg(current->n_ctx())
                                        .arg(QString::fromStdString(window_->arg_data.model_path)));
}

// The window's model variants: loading one at start-up and each one chosen
// afterwards in turn off the GUI thread, the box for a variant that did not
// load, the model label in the status bar and the menu item that offers a
// variant's full model while its demo is loaded.
#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "language_model.h"
#include "variant_loader.h"

class DownloadFlow;
class MainWindow;
class QAction;
class QLabel;
class QMenu;

// No variant could be loaded at start-up: what() is the technical account
// (each variant's error), `summary` the plain sentence for the writer.
class NoVariantLoads : public std::runtime_error {
public:
    NoVariantLoads(const std::string& details, QString summary)
        : std::runtime_error(details), summary(std::move(summary)) {}
    QString summary;
};

class VariantController : public QObject {
    Q_OBJECT
public:
    VariantController(MainWindow* window, DownloadFlow* download);
    ~VariantController() override;  // waits for a variant being loaded

    // Start-up: loads `first`, else each other variant in turn, on this
    // thread, and puts the first that loads in use, so that one broken or
    // missing directory does not lock the writer out of every variant; the
    // box of `first`, when it failed, is shown once the window is. Throws
    // NoVariantLoads when none loads.
    void load_at_start(int first);
    // The selector's index changed: loads that variant (queued after the one loading).
    void choose(int index);
    // Puts the model of variant `index` found in `directory` in use (loaded off this thread).
    void load_from(int index, const std::string& directory);

    // Closing: waits for the variant being loaded and drops the rest of the queue.
    void abandon_loading();

    bool loading() const { return loader_ != nullptr; }
    // The index of the variant being loaded; -1 when none.
    int loading_index() const { return loader_ ? loader_->index() : -1; }
    int current() const { return current_; }
    int loads() const { return loads_; }
    void set_load_delay(int ms) { load_delay_ms_ = ms; }
    // Guards the window's device, tokenizer and model against a swap mid-read.
    std::mutex& mutex() { return mutex_; }

    // The model label at the status bar's right.
    QLabel* model_label() const { return model_label_; }
    // The full-model item of the 生成 menu.
    void add_full_model_action(QMenu* menu);
    // The loaded variant in the status bar and the model label.
    void show_loaded();

signals:
    // A variant was put in use (the state keeps which).
    void installed();
    // The variants chosen have all been loaded or refused; `ok`: the last one loaded.
    void settled(bool ok);

private:
    void start_loading(int index, const std::string& directory);
    void loader_finished();
    void install(int index, const std::string& directory, plumaris::RunResources loaded);
    // The box for a variant whose `directory` did not load: why, and what
    // the writer can do (its bundled demo, when the writer's own model is
    // the one that failed). `at_start`: the window opens with another variant.
    void show_failure(int index, const std::string& directory, const QString& error, bool at_start = false);
    void offer_full_model();
    QString label(int index) const;

    MainWindow* window_;
    DownloadFlow* download_;
    std::mutex mutex_;
    int current_ = -1;
    int loads_ = 0;
    int load_delay_ms_ = 0;
    std::unique_ptr<Loadthread> loader_;  // the variant being loaded, if any
    QList<int> queue_;                    // variants chosen since, loaded in turn
    QLabel* model_label_ = nullptr;       // the loaded model, always in the status bar
    QAction* download_real_ = nullptr;    // offers the variant's full model while its demo is loaded
};

// The application's controller window: the settings, the loaded variant,
// the results, and the worker of the latest run (runthread.h). The variants
// are loaded by its VariantController, the rows kept by ResultRows.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtGui/QKeySequence>
#include <QtWidgets/QMainWindow>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arg.h"
#include "download_flow.h"
#include "draft_store.h"
#include "run_settings.h"
#include "runthread.h"
#include "result_rows.h"
#include "variant_controller.h"
#include "window_view.h"
#include "run.h"
#include "window_form.h"

class QAction;
class PaneDivider;
class StatusElision;
class QLabel;
class QListWidgetItem;
class ResultsActions;
class DraftFile;
class AutosaveWatch;

namespace plumaris {
class Tokenizer;
class GPT2LMHeadModel;
struct SamplingControl;
}  // namespace plumaris

class MainWindow;

using Channel = std::function<void(const std::string&)>;

class MainWindow : public QMainWindow, public Ui_MainWindow {
    Q_OBJECT
public:
    // Loads the saved variant (or variant 0) before returning; throws when it cannot be loaded.
    explicit MainWindow(QWidget* parent = nullptr);
    // Asks a running worker to stop and waits for it.
    ~MainWindow() override;

    // One run, on the worker thread: progress percentages and finished
    // texts go out through the two channels, the sample being written (now
    // and then) through the third. It reads `inputs` (the worker's copy of
    // what Start chose), or, without them, the window's settings as they are.
    void analyse(const Channel& pthreadsignalprogress, const Channel& resultstr, const Channel& partial = nullptr,
                 const RunInputs* inputs = nullptr);
    // The samplers of the generation library, with the window's stop and
    // the given progress channel.
    std::vector<int64_t> generate(const Channel& pthreadsignalprogress, int64_t n_ctx,
                                  const plumaris::GPT2LMHeadModel& model, const std::vector<int64_t>& context,
                                  int length, const plumaris::Tokenizer& tokenizer, double temperature,
                                  int64_t top_k, double top_p, double repitition_penalty, const std::string& device,
                                  bool is_fast_pattern);
    std::vector<int64_t> sample_sequence(const Channel& pthreadsignalprogress, const plumaris::GPT2LMHeadModel& model,
                                         const std::vector<int64_t>& context, int length, int64_t n_ctx,
                                         const plumaris::Tokenizer& tokenizer, double temperature, int64_t top_k,
                                         double top_p, double repitition_penalty, const std::string& device);
    std::vector<int64_t> fast_sample_sequence(const plumaris::GPT2LMHeadModel& model,
                                              const std::vector<int64_t>& context, int length, double temperature,
                                              int64_t top_k, double top_p, const std::string& device);

    // How many variants have been loaded since construction.
    int variant_loads() const { return variants_->loads(); }
    int current_variant() const { return variants_->current(); }
    // Set once the window is being destroyed: a stopped worker then reports nothing.
    bool closing() const { return closing_; }
    const DraftStore& draft_store() const { return store_; }
    // Writes the draft, the samples and the choices now (they are also
    // written about half a second after every change, and on closing).
    void save_state();
    // Tests: the worker pauses this long after every token.
    void set_token_delay_for_tests(int ms) { token_delay_ms_ = ms; }
    // While held, a run's worker waits after each token (Stop and closing
    // still end it), so a test acts while a run is under way.
    void hold_runs_for_tests(bool hold);
    // The next run fails with `message` as a run's failure does (a model
    // that breaks mid-run), so a test sees the window report it.
    void fail_next_run_for_tests(const QString& message) { fail_next_run_ = message.toStdString(); }
    QAction* stop_action() const { return stop_action_; }
    QAction* start_action() const { return start_action_; }
    // Benchmarks: whether the browser follows the sample being written.
    void set_live_text(bool on) { live_text_ = on; }
    // Tests: a variant takes at least this long to load.
    void set_load_delay_for_tests(int ms) { variants_->set_load_delay(ms); }
    // Whether a variant is being loaded (a Start meanwhile is held until it is ready).
    bool loading() const { return variants_->loading(); }
    // The draft as a text file: new, open, save.
    DraftFile& draft_file() { return *draft_file_; }
    // Copy, delete, clear and export of the results list's rows.
    ResultsActions& results() { return *results_; }
    // How the window shows the work (the menu 视图 sets it).
    const WindowView& view() const { return view_; }
    QAction* prompt_as_typed_action() const { return prompt_as_typed_action_; }
    // 视图: the editor's text larger, smaller, or back to the system's size.
    void zoom_editor(int steps);
    PaneDivider* pane_divider() const { return divider_; }
    StatusElision* status_elision() const { return elision_; }
    // The settings the next run takes (the menu 生成 edits them).
    const RunSettings& run_settings() const { return run_settings_; }
    void set_run_settings(const RunSettings& settings);

    // Whether the last autosave failed (closing then asks first).
    bool autosave_failing() const;
    // The state file is kept by a window this one cannot reach (`holder`):
    // this one saves nothing over it, and says so.
    void keep_work_elsewhere(const QString& holder);

    // Marks the lengths the loaded model's context cannot hold, saying
    // what the chosen sampler does with them (note_lengths_past_context).
    void note_lengths();

    // Whether a model is being downloaded.
    bool downloading() const { return download_ && download_->busy(); }

    plumaris::Arg arg_data;
    std::string device;
    std::shared_ptr<plumaris::Tokenizer> tokenizer;
    std::shared_ptr<plumaris::GPT2LMHeadModel> model;
    QMap<QString, QString> dict;
    std::unique_ptr<Runthread> thread;
    int generated = 0;

public slots:
    void selectionchange(int index);
    void onbutton_clicked();
    void call_backlog(QString msg);
    void call_backresult(QString msg);
    void call_backfinished(QString msg);
    void call_backfailed(QString msg);
    void listWidgetclicked(QListWidgetItem* item);
    void call_backpartial(QString msg);
    // Esc: the run stops within a token, keeping the sample being written.
    void stop_run();
    // Double-click or Enter on a row: its sample goes to the editor's last line.
    void continue_from(QListWidgetItem* item);

    // Plumaris was started again: this window, which keeps the work, comes to the front.
    void come_forward();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A draft with unsaved changes for its file is offered for saving
    // first; then the work is saved, and when that fails, closing asks.
    void closeEvent(QCloseEvent* event) override;

private slots:
    // The variants chosen are loaded: a Start held meanwhile runs now.
    void variants_settled(bool ok);
    // Opens the settings dialog; accepted, its settings are the next run's.
    void edit_run_settings();
    // A downloaded model is in place: its variant is loaded.
    void download_installed(int index, QString message);

private:
    // The menus 文件, 生成, 视图 and 帮助.
    void create_menus();
    // The pane shows `item`'s sample as the view chooses.
    void show_row(const QListWidgetItem* item);
    // The view option: the pane shows the prompt as typed, then the new text.
    void set_prompt_as_typed(bool on);
    // The editor's font size in points (0: the system's), remembered.
    void set_editor_font_size(int points);
    // The title: the draft's file, with [*] marking changes not saved to it.
    void update_title();
    // A run's worker is going and Start waits for it.
    bool run_under_way() const;
    // The length the next run writes: the length selector's, or the last
    // run's while it shows its placeholder.
    int chosen_length() const;
    // Puts the saved work back; returns the saved variant (0 when none).
    int restore_state();
    void schedule_save();
    // save_state; `quiet`: a failure is not said in a box (closing asks instead, or the window is going).
    void autosave(bool quiet);
    void show_error(const QString& title, const QString& text);
    plumaris::SamplingControl control_for(const Channel& progress) const;
    // What a run started now reads.
    RunInputs run_inputs() const;

    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};
    bool follow_live_ = false;  // the browser shows the sample being written
    DraftStore store_{DraftStore::default_path()};
    QTimer save_timer_;
    QString restore_notice_;  // why the saved work was not restored, if it was not
    std::atomic<int> token_delay_ms_{0};
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool hold_runs_ = false;
    void wake_held_worker();  // after stop_ or closing_ is set
    std::string fail_next_run_;
    std::atomic<bool> live_text_{true};
    DownloadFlow* download_ = nullptr;          // downloads a model, one at a time
    VariantController* variants_ = nullptr;     // loads the variants, says which is in use
    std::unique_ptr<ResultRows> rows_;          // the results list's rows
    QString run_prompt_text_;              // the latest run's prompt as its samples begin
    QString run_typed_prompt_;             // the same as the writer typed it
    WindowView view_;                      // how the work is shown
    QAction* prompt_as_typed_action_ = nullptr;
    PaneDivider* divider_ = nullptr;       // shares the width between the editor and the results side
    StatusElision* elision_ = nullptr;     // long status messages cut before the model label
    QString base_title_;                   // the form's title
    bool start_held_ = false;              // Start was pressed while a variant loaded
    RunSettings run_settings_;             // what the next run takes
    ResultsActions* results_ = nullptr;    // copy, delete, clear and export the rows
    DraftFile* draft_file_ = nullptr;      // the draft as a file of the writer's
    AutosaveWatch* autosave_ = nullptr;    // whether the autosave holds the work
    QAction* start_action_ = nullptr;      // 生成 menu: Start, Stop, Continue, each named with its key
    QAction* stop_action_ = nullptr;
    QAction* continue_action_ = nullptr;
    std::optional<uint64_t> run_seed_;     // the running run's seed, when fixed
    QString run_summary_;                  // the running run's settings, for its rows
    int run_rows_ = 0;                     // rows the running run has added so far
};

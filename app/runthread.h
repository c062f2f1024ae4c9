// The worker of one run: it calls the window's run operation on its own
// thread and reports by signals.
#pragma once

#include <QtCore/QString>
#include <QtCore/QThread>

#include <cstdint>
#include <optional>
#include <string>

#include "arg.h"

class MainWindow;

// What one run reads, copied at Start: the window's settings may change
// while the run goes on, and the next run takes them.
struct RunInputs {
    plumaris::Arg arg;                 // the settings, prompt and length as Start left them
    std::optional<uint64_t> seed;      // a fixed seed, when the run has one
    bool live_text = true;             // hand on the sample being written
    int token_delay_ms = 0;            // tests: a pause after every token
    std::string failure;               // tests: the run fails with this message at once
};

// Runs one generation on its own thread and reports through three signals
// (progress, one result, finish), a fourth for a failed run and a fifth for
// the sample being written.
class Runthread : public QThread {
    Q_OBJECT
public:
    // `inputs`: the run's own copy, which the worker passes to the window's run.
    explicit Runthread(MainWindow* parent, RunInputs inputs = {});
    // Waits for the thread to end: a worker is never destroyed while it runs.
    ~Runthread() override;

    MainWindow* test;

    const RunInputs& inputs() const { return inputs_; }

signals:
    void _signal(QString msg);
    void _signal_result(QString msg);
    void _signal_finish(QString msg);
    void _signal_error(QString msg);
    void _signal_partial(QString msg);

protected:
    void run() override;

private:
    const RunInputs inputs_;
};

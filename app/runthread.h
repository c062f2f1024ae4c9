// The worker of one run: it calls the window's run operation on its own
// thread and reports by signals.
#pragma once

#include <QtCore/QString>
#include <QtCore/QThread>

class MainWindow;

// Runs one generation on its own thread and reports through three signals
// (progress, one result, finish), a fourth for a failed run and a fifth for
// the sample being written.
class Runthread : public QThread {
    Q_OBJECT
public:
    explicit Runthread(MainWindow* parent);
    // Waits for the thread to end: a worker is never destroyed while it runs.
    ~Runthread() override;

    MainWindow* test;

signals:
    void _signal(QString msg);
    void _signal_result(QString msg);
    void _signal_finish(QString msg);
    void _signal_error(QString msg);
    void _signal_partial(QString msg);

protected:
    void run() override;
};

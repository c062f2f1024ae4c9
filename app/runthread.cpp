#include "runthread.h"

#include <exception>
#include <utility>

#include "main_window.h"
#include "sampling.h"

Runthread::Runthread(MainWindow* parent, RunInputs inputs)
    : QThread(nullptr), test(parent), inputs_(std::move(inputs)) {}

Runthread::~Runthread() { wait(); }

void Runthread::run() {
    try {
        test->analyse([this](const std::string& p) { emit _signal(QString::fromStdString(p)); },
                      [this](const std::string& r) { emit _signal_result(QString::fromStdString(r)); },
                      [this](const std::string& t) { emit _signal_partial(QString::fromStdString(t)); }, &inputs_);
        emit _signal_finish(QStringLiteral("100"));
    } catch (const plumaris::GenerationStopped&) {
        // Stopped by the writer: the run ends like a finished one. Stopped
        // because the window is closing: nobody waits for news.
        if (!test->closing()) emit _signal_finish(QStringLiteral("100"));
    } catch (const std::exception& e) {
        emit _signal_error(QString::fromStdString(e.what()));
    }
}

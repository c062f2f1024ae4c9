// Pulls a hub repository into a variant's user directory on its own thread;
// reports progress by signal and stops within moments of cancel().
#pragma once

#include <QtCore/QString>
#include <QtCore/QThread>

#include <atomic>
#include <exception>
#include <string>

class Downloadthread : public QThread {
    Q_OBJECT
public:
    Downloadthread(int index, QString repository);
    ~Downloadthread() override;  // cancels and waits for the thread to end

    void cancel() { cancel_ = true; }

    const int index;
    const QString repository;
    QString error;           // the technical message; empty when the model was installed
    QString error_summary;   // what went wrong, in a sentence for the writer, in the window's language
    bool cancelled = false;  // stopped by cancel(): the bytes are kept for the next pull

signals:
    void progress(QString file, int file_index, int file_count, qint64 received, qint64 total);
    // A line about what the pull does ("waiting for another pull ...").
    void note(QString text);

protected:
    void run() override;

private:
    void fail(const std::exception& e, const QString& summary);

    std::atomic<bool> cancel_{false};
};

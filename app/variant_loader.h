// Loads one model variant (tokenizer and model) on its own thread, so that
// the window keeps painting and answering meanwhile.
#pragma once

#include <QtCore/QString>
#include <QtCore/QThread>

#include <string>

#include "language_model.h"

// Gets the variant's index; the window reads the result once the thread
// has finished.
class Loadthread : public QThread {
    Q_OBJECT
public:
    // Loads the model in `directory` (with its vocab.txt) as variant `index`.
    Loadthread(int index, std::string directory, int delay_ms);
    ~Loadthread() override;  // waits for the thread to end

    int index() const { return index_; }
    const std::string& model_path() const { return model_path_; }
    // What was loaded (empty when it failed) and why it failed (empty when
    // it loaded); read after the thread has finished.
    plumaris::RunResources take_loaded() { return std::move(loaded_); }
    const QString& error() const { return error_; }

protected:
    void run() override;

private:
    const int index_;
    const std::string model_path_;
    const int delay_ms_;
    plumaris::RunResources loaded_;
    QString error_;
};

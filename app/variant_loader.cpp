/*
 * Runs one model load on a worker thread and keeps the result, or the exception's text, until it
 * is collected.
 */
#include "variant_loader.h"

#include <exception>

#include <utility>

#include "variants.h"

Loadthread::Loadthread(int index, std::string directory, int delay_ms)
    : QThread(nullptr), index_(index), model_path_(std::move(directory)), delay_ms_(delay_ms) {}

// Without the wait, run() could still be writing loaded_ and error_ while they are destroyed.
Loadthread::~Loadthread() { wait(); }

void Loadthread::run() {
    try {
        if (delay_ms_ > 0) QThread::msleep(static_cast<unsigned long>(delay_ms_));
        loaded_ = plumaris::load_model_directory(model_path_);
    } catch (const std::exception& e) {
        loaded_ = {};
        error_ = QString::fromStdString(e.what());
    }
}

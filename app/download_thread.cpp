#include "download_thread.h"

#include "arg.h"
#include "hub_error.h"
#include "language_model.h"
#include "pull.h"

Downloadthread::Downloadthread(int index_, QString repository_)
    : QThread(nullptr), index(index_), repository(std::move(repository_)) {}

Downloadthread::~Downloadthread() {
    cancel();
    wait();
}

void Downloadthread::run() {
    try {
        plumaris::hub::PullCallbacks callbacks;
        callbacks.progress = [this](const plumaris::hub::PullProgress& p) {
            emit progress(QString::fromStdString(p.file), p.index, p.count, p.received, p.total);
            return !cancel_.load();
        };
        callbacks.cancelled = [this] { return cancel_.load(); };
        callbacks.note = [this](const std::string& text) { emit note(QString::fromStdString(text)); };
        callbacks.check = [](const std::string& dir) { plumaris::load_model_directory(dir); };
        const plumaris::hub::HubApi api(plumaris::hub::HubSettings::from_environment());
        plumaris::hub::pull(api, {repository.toStdString(), "main", plumaris::user_variant_dir(index)}, callbacks);
    } catch (const plumaris::hub::DownloadCancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        error = QString::fromStdString(e.what());
    }
}

/*
 * Runs one pull on a worker thread and sorts the ways it can end into plain members: `cancelled`,
 * or `error` with its summary. Those members have no lock, so they are to be read once the thread
 * has ended. Only cancel_ is atomic, since cancel() is called from outside while run() works.
 */
#include "download_thread.h"

#include "hub_answer.h"
#include "variants.h"
#include "hub_error.h"
#include "language_model.h"
#include "pull.h"

Downloadthread::Downloadthread(int index_, QString repository_)
    : QThread(nullptr), index(index_), repository(std::move(repository_)) {}

// The flag goes up first, or wait() would last for the whole download. Waiting has to happen here,
// while the members run() uses still exist; Qt also aborts the program when a running QThread is
// destroyed.
Downloadthread::~Downloadthread() {
    cancel();
    wait();
}

void Downloadthread::run() {
    try {
        plumaris::hub::PullCallbacks callbacks;
        // The return value carries the cancel flag back into the pull: true to go on, false once
        // cancel() was called.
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
        // `error` stays empty on this path, so an empty `error` means an installed model only when
        // `cancelled` is false too.
        cancelled = true;
    } catch (const plumaris::hub::DiskFull& e) {
        // The first handler that matches wins. The types passed to fail() all derive from
        // std::exception, so that handler has to stay last, and a narrower hub error belongs above
        // HubError.
        fail(e, tr("The disk has no room for %1. Free some space and choose the variant again; the files "
                   "downloaded so far are kept.").arg(repository));
    } catch (const plumaris::hub::DownloadStalled& e) {
        fail(e, tr("The connection to the hub stopped delivering %1. Check the network and choose the variant "
                   "again; the files downloaded so far are kept.").arg(repository));
    } catch (const plumaris::hub::HubRefusal& e) {
        // The hub's answer as it gave it (its words are escaped already), and
        // what to do instead; the details hold the full message.
        const QString answer = QString::fromStdString(plumaris::hub::status_text(e.status));
        const QString refusal =
            e.reason.empty()
                ? tr("The hub refused %1: it answered %2 without a reason.").arg(repository, answer)
                : tr("The hub refused %1: it answered %2, saying \u201c%3\u201d.")
                      .arg(repository, answer, QString::fromStdString(e.reason));
        // Joined on with + so that arg() here fills only its own sentence; a "%1" in the hub's
        // reason is left as it is.
        fail(e, refusal + QStringLiteral(" ") +
                    tr("Choose another repository, or put a model folder of your own in %1.")
                        .arg(QString::fromStdString(plumaris::user_variant_dir(index))));
    } catch (const plumaris::hub::HubError& e) {
        fail(e, tr("The hub could not deliver %1. The details say what it answered.").arg(repository));
    } catch (const std::exception& e) {
        fail(e, tr("%1 was downloaded but could not be put in place or loaded. The details say why.").arg(repository));
    }
}

void Downloadthread::fail(const std::exception& e, const QString& summary) {
    error = QString::fromStdString(e.what());
    error_summary = summary;
}

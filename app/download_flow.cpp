/*
 * Runs one model download at a time on a worker thread and shows it in a progress dialog. start()
 * creates both and connects the thread's signals to this object, show_progress() turns the counts
 * into text and a bar position, and finish() takes both down and reports how it ended. A non-null
 * thread_ means that a download is running.
 */
#include "download_flow.h"

#include <QtWidgets/QProgressDialog>

DownloadFlow::DownloadFlow(QWidget* dialog_parent) : QObject(dialog_parent), dialog_parent_(dialog_parent) {}

DownloadFlow::~DownloadFlow() = default;

void DownloadFlow::start(int index, const QString& repository, const QString& label) {
    if (thread_) return;
    label_ = label;
    thread_ = std::make_unique<Downloadthread>(index, repository);
    connect(thread_.get(), &Downloadthread::progress, this, &DownloadFlow::show_progress);
    connect(thread_.get(), &Downloadthread::note, this, [this](const QString& text) {
        if (dialog_) dialog_->setLabelText(text);
    });
    connect(thread_.get(), &QThread::finished, this, &DownloadFlow::finish);
    dialog_ = new QProgressDialog(tr("Downloading %1 ...").arg(repository), tr("Cancel"), 0, 1000, dialog_parent_);
    dialog_->setWindowTitle(tr("Downloading a model"));
    dialog_->setWindowModality(Qt::NonModal);  // the writer goes on working meanwhile
    // With no minimum duration the dialog does not wait before it appears. Auto close and auto
    // reset are off because a full bar is not the end of the work; finish() removes the dialog.
    dialog_->setMinimumDuration(0);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setValue(0);
    connect(dialog_, &QProgressDialog::canceled, this, [this] {
        if (thread_) thread_->cancel();
    });
    emit status(tr("Downloading %1 for %2 ...").arg(repository, label));
    thread_->start();
}

void DownloadFlow::show_progress(QString file, int file_index, int file_count, qint64 received, qint64 total) {
    if (!dialog_ || !thread_) return;
    QString text = tr("Downloading %1: file %2 of %3, %4").arg(thread_->repository).arg(file_index).arg(file_count).arg(file);
    text += QStringLiteral("\n") + tr("%1 MB of %2 MB").arg(static_cast<double>(received) / 1e6, 0, 'f', 1)
                                         .arg(total >= 0 ? static_cast<double>(total) / 1e6 : 0.0, 0, 'f', 1);
    dialog_->setLabelText(text);
    // The bar runs from 0 to 1000, so 30 MB of 120 MB gives 250. A total of zero or less leaves it
    // where it was.
    if (total > 0) dialog_->setValue(static_cast<int>(1000 * received / total));
}

void DownloadFlow::finish() {
    // Moved out first, so busy() is already false when the signals below go out. The wait lets
    // run() end before its result fields are read and the thread object is destroyed.
    const std::unique_ptr<Downloadthread> done = std::move(thread_);
    done->wait();
    if (dialog_) {
        dialog_->deleteLater();
        dialog_ = nullptr;
    }
    emit ended();
    if (done->cancelled) {
        emit cancelled(tr("The download of %1 was cancelled; choose %2 again to resume it.").arg(done->repository, label_));
    } else if (!done->error.isEmpty()) {
        emit failed(done->error_summary, done->error);
    } else {
        emit installed(done->index, tr("Downloaded %1 for %2.").arg(done->repository, label_));
    }
}

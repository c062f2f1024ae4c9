// The window's download of a model: the pulling thread, its progress dialog
// (which can be cancelled while the writer goes on working), and what the
// window is told when it ends.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

#include "download_thread.h"

class QProgressDialog;
class QWidget;

class DownloadFlow : public QObject {
    Q_OBJECT
public:
    explicit DownloadFlow(QWidget* dialog_parent);
    ~DownloadFlow() override;  // cancels a download, keeping its bytes for the next one

    bool busy() const { return thread_ != nullptr; }
    // Pulls `repository` into variant `index`, shown as `label`; does nothing
    // while a download runs.
    void start(int index, const QString& repository, const QString& label);

signals:
    // In this order when a download ends: `ended`, then one of the others.
    void ended();
    void cancelled(QString message);
    // A sentence for the writer, and the technical message behind it.
    void failed(QString summary, QString error);
    void installed(int index, QString message);
    // What the status bar shows meanwhile.
    void status(QString message);

private slots:
    void show_progress(QString file, int file_index, int file_count, qint64 received, qint64 total);
    void finish();

private:
    QWidget* dialog_parent_;
    std::unique_ptr<Downloadthread> thread_;
    QProgressDialog* dialog_ = nullptr;
    QString label_;
};

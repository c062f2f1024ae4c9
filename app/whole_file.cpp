#include "whole_file.h"

#include <QtCore/QSaveFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

QString write_whole_file(const QString& path, const QByteArray& bytes) {
    // Buffered, QSaveFile::commit() renames the temporary file into place
    // even when its last flush failed (a full disk then leaves an empty
    // file): unbuffered, every write reaches the file system and reports.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return file.errorString();
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            const QString reason = file.errorString();
            file.cancelWriting();
            return reason;
        }
        done += written;
    }
    if (!file.flush() || file.error() != QFileDevice::NoError) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    // A file system may report a lack of room only when the data reaches
    // the disk; commit() would ignore that.
    if (::fsync(file.handle()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return reason;
    }
    if (!file.commit()) return file.errorString();
    return {};
}

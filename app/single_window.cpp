#include "single_window.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <unistd.h>

namespace {

constexpr int kConnectMs = 2000;
const QByteArray kForward = QByteArrayLiteral("forward\n");

}  // namespace

SingleWindow::SingleWindow(const QString& state_path, QObject* parent)
    : QObject(parent), state_path_(state_path), lock_(lock_path(state_path)) {
    // A lock is stale only when its process is gone, never because of its age.
    lock_.setStaleLockTime(0);
}

SingleWindow::~SingleWindow() {
    if (server_) server_->close();
    if (lock_.isLocked()) {
        QLocalServer::removeServer(server_name(state_path_));
        lock_.unlock();
    }
}

QString SingleWindow::lock_path(const QString& state_path) {
    return state_path + QStringLiteral(".lock");
}

QString SingleWindow::server_name(const QString& state_path) {
    // A socket path must stay short: a digest of the state file's path in
    // the user's runtime directory (or the temporary one, with the user's id).
    const QByteArray digest =
        QCryptographicHash::hash(QFileInfo(state_path).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) dir = QDir::tempPath();
    return dir + QStringLiteral("/plumaris-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

SingleWindow::Claim SingleWindow::claim() {
    QDir().mkpath(QFileInfo(state_path_).absolutePath());
    if (lock_.tryLock(0)) {
        listen();
        return Claim::Mine;
    }
    // No lock possible here (a read-only directory): the autosave says why its saves fail.
    if (lock_.error() != QLockFile::LockFailedError) return Claim::Mine;
    qint64 pid = 0;
    QString host, program;
    if (lock_.getLockInfo(&pid, &host, &program)) {
        holder_ = tr("process %1 on %2").arg(pid).arg(host.isEmpty() ? QStringLiteral("?") : host);
    }
    QLocalSocket socket;
    socket.connectToServer(server_name(state_path_));
    if (socket.waitForConnected(kConnectMs)) {
        socket.write(kForward);
        if (socket.waitForBytesWritten(kConnectMs)) {
            socket.disconnectFromServer();
            return Claim::BroughtForward;
        }
    }
    return Claim::Elsewhere;
}

void SingleWindow::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = server_name(state_path_);
    QLocalServer::removeServer(name);    // left by a window that ended without closing: the lock is ours now
    if (!server_->listen(name)) return;  // a second start then opens without saving, saying so
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains('\n')) emit started_again();
            });
        }
    });
}

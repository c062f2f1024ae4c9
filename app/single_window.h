// One window per state file: the window that holds the lock beside
// state.json keeps the writer's work; starting Plumaris again brings that
// window to the front instead of opening a second one whose autosave would
// overwrite the first's. When the window holding the lock cannot be reached
// (it runs on another computer sharing the home directory), the new window
// opens without saving and says so.
#pragma once

#include <QtCore/QLockFile>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

class QLocalServer;

class SingleWindow : public QObject {
    Q_OBJECT
public:
    // `state_path`: the state file the window would keep (DraftStore::default_path()).
    explicit SingleWindow(const QString& state_path, QObject* parent = nullptr);
    ~SingleWindow() override;

    enum class Claim {
        Mine,            // this process keeps the state file (or nobody can: its directory refuses a lock)
        BroughtForward,  // another window keeps it and was asked to come to the front
        Elsewhere,       // another process keeps it and cannot be reached: open without saving
    };
    // Takes the lock, or asks its holder to come to the front.
    Claim claim();
    // Who holds the lock (for the notice of a window that does not save); empty when unknown.
    const QString& holder() const { return holder_; }
    // The lock file beside the state file, and the name the holder listens on.
    static QString lock_path(const QString& state_path);
    static QString server_name(const QString& state_path);

signals:
    // Plumaris was started again for this state file.
    void started_again();

private:
    void listen();

    QString state_path_;
    QLockFile lock_;
    QString holder_;
    QLocalServer* server_ = nullptr;
};

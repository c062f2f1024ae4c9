// The window on a bad day: a full disk, a read-only state directory, a
// second start, a damaged state file it cannot move aside, and a state file
// from a newer version. Each case asserts what is on disk afterwards, byte
// for byte. A full disk is a 64 KiB tmpfs filled up, mounted in this
// program's own mount namespace (root only: those cases skip otherwise),
// and also a file size limit (RLIMIT_FSIZE, anyone), which fails a write
// through the same system calls.
#include <QtCore/QDirIterator>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLockFile>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTextEdit>

#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "draft_file.h"
#include "draft_store.h"
#include "main_window.h"
#include "results_actions.h"
#include "run_settings.h"
#include "single_window.h"
#include "translation.h"

namespace {

// How long a test waits for a state (a save, a process's answer) before it
// calls it a hang: only a guard, far beyond what any step takes, so that a
// busy machine changes no verdict.
constexpr int kHangMs = 1800000;

bool g_mounts = false;  // this program has a mount namespace of its own to mount in

// Whether a private mount namespace could be had (before any thread starts).
bool private_mounts() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

QByteArray read_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void write_bytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Every file under `dir` with its bytes.
QMap<QString, QByteArray> files_under(const QString& dir) {
    QMap<QString, QByteArray> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(dir).relativeFilePath(path), read_bytes(path));
    }
    return out;
}

// The texts of the message boxes the window shows.
QStringList box_texts(QWidget* window) {
    QStringList out;
    for (auto* box : window->findChildren<QMessageBox*>()) {
        if (box->isVisible()) out << box->text();
    }
    return out;
}

// Answers the window's modal dialogs as they come: a file dialog with
// `file`, a box that offers `button` with it, a "replace it?" with Yes.
// The warning boxes (Ok only) stay open for the test to read.
class Answers : public QObject {
public:
    Answers(QString file, QMessageBox::StandardButton button) : file_(std::move(file)), button_(button) {
        connect(&timer_, &QTimer::timeout, this, [this] { answer(); });
        timer_.start(5);
    }
    int questions() const { return questions_; }

private:
    // The answer is given from a timer of its own: a timer's slot that is
    // still running (in the dialog's event loop) does not fire again.
    void answer() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == answered_) return;
        answered_ = modal;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            QTimer::singleShot(0, dialog, [dialog, file = file_] {
                // The directory from selectFile; the name typed, since selectFile leaves a focused name field alone.
                dialog->selectFile(file);
                dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QFileInfo(file).fileName());
                static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own accept, which checks the file
            });
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            QAbstractButton* button =
                box->button((box->standardButtons() & QMessageBox::Yes) ? QMessageBox::Yes : button_);
            if (button == nullptr) return;  // a warning to read, left open
            if (button_ & box->standardButtons()) ++questions_;
            QTimer::singleShot(0, button, &QAbstractButton::click);
        }
    }

    QPointer<QWidget> answered_;  // the dialog being answered

    QString file_;
    QMessageBox::StandardButton button_;
    int questions_ = 0;
    QTimer timer_;
};

// A directory on a disk that turns bad on `fail()` and is mended by `mend()`
// (also on destruction).
class BadDisk {
public:
    enum Kind { FullTmpfs, SizeLimit, ReadOnly };

    explicit BadDisk(Kind kind) : kind_(kind) {
        path_ = scratch_.path() + QStringLiteral("/disk");
        QDir().mkpath(path_);
        const bool mount_it = kind == FullTmpfs || (kind == ReadOnly && ::geteuid() == 0);
        if (mount_it && !g_mounts) {
            why_not_ = QStringLiteral("needs root and a mount namespace of its own");
            return;
        }
        if (mount_it) {
            if (::mount("tmpfs", path_.toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                        "size=64k,mode=0755") != 0) {
                why_not_ = QStringLiteral("tmpfs could not be mounted: %1").arg(std::strerror(errno));
                return;
            }
            mounted_ = true;
        }
        ready_ = true;
    }
    ~BadDisk() {
        mend();
        if (mounted_) ::umount2(path_.toLocal8Bit().constData(), MNT_DETACH);
    }

    bool ready() const { return ready_; }
    const QString& why_not() const { return why_not_; }
    const QString& path() const { return path_; }

    void fail() {
        switch (kind_) {
            case FullTmpfs: {  // filled to the last page
                const int fd = ::open((path_ + QStringLiteral("/filler")).toLocal8Bit().constData(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
                QVERIFY(fd >= 0);
                const QByteArray page(4096, 'x');
                while (::write(fd, page.constData(), page.size()) > 0) {
                }
                QCOMPARE(errno, ENOSPC);
                QCOMPARE(::write(fd, "x", 1), ssize_t(-1));
                ::close(fd);
                break;
            }
            case SizeLimit: {                   // no file may grow past one byte
                std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
                QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
                rlimit limit = saved_limit_;
                limit.rlim_cur = 1;
                QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
                break;
            }
            case ReadOnly:
                if (mounted_) {
                    QCOMPARE(
                        ::mount(nullptr, path_.toLocal8Bit().constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                } else {
                    set_modes(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
                }
                break;
        }
        failing_ = true;
    }

    void mend() {
        if (!failing_) return;
        failing_ = false;
        switch (kind_) {
            case FullTmpfs:
                QFile::remove(path_ + QStringLiteral("/filler"));
                break;
            case SizeLimit:
                ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
                break;
            case ReadOnly:
                if (mounted_) {
                    ::mount(nullptr, path_.toLocal8Bit().constData(), nullptr, MS_REMOUNT, nullptr);
                } else {
                    set_modes(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
                }
                break;
        }
    }

private:
    // Every directory of the disk (not as root: root writes in any directory).
    void set_modes(QFileDevice::Permissions modes) {
        QDirIterator it(path_, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QStringList dirs{path_};
        while (it.hasNext()) dirs << it.next();
        for (const QString& dir : dirs) QFile::setPermissions(dir, modes);
    }

    Kind kind_;
    QTemporaryDir scratch_;
    QString path_;
    QString why_not_;
    bool ready_ = false;
    bool mounted_ = false;
    bool failing_ = false;
    rlimit saved_limit_{};
};

// A state file as this version writes it: the draft, one row, default settings.
QJsonObject state_object(const QString& draft) {
    const QJsonObject row{{"label", "Item0旧的样本"}, {"text", "旧的样本，写完了。"}, {"run_start", true}};
    return QJsonObject{{"format", 1},
                       {"draft", draft},
                       {"rows", QJsonArray{row}},
                       {"variant", 0},
                       {"length", 0},
                       {"next_number", 1},
                       {"settings", RunSettings{}.to_json()}};
}

QByteArray state_bytes(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

class BadDaysTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir data_home;
    QTemporaryDir elsewhere;  // a healthy directory for what is not under test
    std::unique_ptr<MainWindow> window;

    void use_state_home(const QString& dir) { qputenv("XDG_STATE_HOME", dir.toUtf8()); }

    void type_line(const QString& line) {
        window->textEdit->moveCursor(QTextCursor::End);
        window->textEdit->insertPlainText(line);
    }

private slots:
    void initTestCase() {
        QVERIFY(data_home.isValid() && elsewhere.isValid());
        qputenv("XDG_DATA_HOME", data_home.path().toUtf8());
        qputenv("HF_TOKEN", "");
        qputenv("HF_HOME", (data_home.path() + QStringLiteral("/hf")).toUtf8());
    }
    void cleanup() {
        if (window) {
            for (auto* box : window->findChildren<QMessageBox*>()) box->close();
        }
        window.reset();
    }

    // A full disk: the autosave, Save, Save As, the save that closing offers,
    // and an export each leave every file on the disk as it was, say so in
    // a box, and the window stays open. With room again the same step writes
    // the whole new file.
    void a_full_disk_leaves_every_file_as_it_was_data() {
        QTest::addColumn<int>("disk");
        QTest::addColumn<QString>("step");
        for (const auto& [disk, name] :
             {std::pair{BadDisk::FullTmpfs, "tmpfs"}, std::pair{BadDisk::SizeLimit, "size limit"}}) {
            for (const char* step : {"autosave", "save", "save as", "save at close", "export"}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(name, step))) << int(disk) << QString(step);
            }
        }
    }
    void a_full_disk_leaves_every_file_as_it_was() {
        QFETCH(int, disk);
        QFETCH(QString, step);
        BadDisk bad(static_cast<BadDisk::Kind>(disk));
        if (!bad.ready()) QSKIP(qPrintable(bad.why_not()));
        const auto close_window = qScopeGuard([this] { cleanup(); });  // before the disk goes
        const bool autosave = step == QLatin1String("autosave");
        const QString state_home = autosave ? bad.path() : elsewhere.path() + QStringLiteral("/") + step;
        const QString state_path = state_home + QStringLiteral("/plumaris/state.json");
        const QString novel = bad.path() + QStringLiteral("/novel.txt");
        const QString samples = bad.path() + QStringLiteral("/samples.md");
        const QString fresh = bad.path() + QStringLiteral("/new.txt");
        write_bytes(state_path, state_bytes(state_object(QStringLiteral("旧稿。"))));
        write_bytes(novel, QByteArray("第一章\n"));
        write_bytes(samples, QByteArray("# 旧的导出\n"));
        use_state_home(state_home);
        window = std::make_unique<MainWindow>();
        window->show();
        QCOMPARE(window->textEdit->toPlainText(), QStringLiteral("旧稿。"));
        QCOMPARE(window->listWidget->count(), 1);
        if (step != QLatin1String("autosave")) QCOMPARE(window->draft_file().open_from(novel), QString());
        type_line(QStringLiteral("新的一行，写在满了的盘上。"));
        const QString draft = window->textEdit->toPlainText();
        if (!autosave) window->save_state();  // nothing pending: only the step writes

        bad.fail();
        const QMap<QString, QByteArray> before = files_under(bad.path());
        const auto take_step = [&]() -> bool {
            if (autosave) {
                window->save_state();
                return !window->autosave_failing();
            }
            if (step == QLatin1String("save")) return window->draft_file().save();
            if (step == QLatin1String("save as")) {
                Answers answers(fresh, QMessageBox::Save);
                return window->draft_file().save_as();
            }
            if (step == QLatin1String("save at close")) {
                Answers answers(fresh, QMessageBox::Save);
                window->close();
                return answers.questions() == 1 && !window->isVisible();
            }
            Answers answers(samples, QMessageBox::Save);
            return window->results().export_rows();
        };
        QVERIFY(!take_step());
        QCOMPARE(files_under(bad.path()), before);  // every file byte for byte, no temporary one left
        QVERIFY(window->isVisible());
        const QStringList boxes = box_texts(window.get());
        QCOMPARE(boxes.size(), 1);
        const QString named = autosave                           ? state_path
                              : step == QLatin1String("save as") ? fresh
                              : step == QLatin1String("export")  ? samples
                                                                 : novel;
        QVERIFY2(boxes[0].contains(named), qPrintable(boxes[0]));
        QVERIFY2(
            boxes[0].contains(autosave ? QStringLiteral("could not be saved") : QStringLiteral("could not be written")),
            qPrintable(boxes[0]));
        if (!autosave) QCOMPARE(window->draft_file().path(), novel);  // Save As moved nowhere
        for (auto* box : window->findChildren<QMessageBox*>()) box->close();

        bad.mend();
        QVERIFY(take_step());
        if (autosave) {
            const QJsonObject saved = QJsonDocument::fromJson(read_bytes(state_path)).object();
            QCOMPARE(saved.value("draft").toString(), draft);
            QVERIFY2(window->statusbar->currentMessage().contains(QStringLiteral("saved again")),
                     qPrintable(window->statusbar->currentMessage()));
        } else if (step == QLatin1String("export")) {
            QVERIFY(read_bytes(samples).contains(QStringLiteral("旧的样本，写完了。").toUtf8()));
        } else {
            QCOMPARE(read_bytes(step == QLatin1String("save as") ? fresh : novel), draft.toUtf8());
        }
    }

    // A read-only state directory: the autosave's failure is said in a box
    // once, and closing asks: Save writes the draft to the file chosen and
    // closes, Discard closes, Cancel keeps the window. state.json stays as it was.
    void closing_after_a_failed_autosave_asks_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::newRow("save to a file") << int(QMessageBox::Save) << true;
        QTest::newRow("discard") << int(QMessageBox::Discard) << true;
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << false;
    }
    void closing_after_a_failed_autosave_asks() {
        QFETCH(int, answer);
        QFETCH(bool, closes);
        BadDisk bad(BadDisk::ReadOnly);
        if (!bad.ready()) QSKIP(qPrintable(bad.why_not()));
        const auto close_window = qScopeGuard([this] { cleanup(); });  // before the disk goes
        const QString state_path = bad.path() + QStringLiteral("/plumaris/state.json");
        const QByteArray old = state_bytes(state_object(QStringLiteral("旧稿。")));
        write_bytes(state_path, old);
        use_state_home(bad.path());
        window = std::make_unique<MainWindow>();
        window->show();
        window->save_state();
        QVERIFY(!window->autosave_failing());
        bad.fail();
        type_line(QStringLiteral("只在窗口里的一行。"));
        const QString draft = window->textEdit->toPlainText();
        QTRY_VERIFY_WITH_TIMEOUT(window->autosave_failing(), kHangMs);      // the autosave after typing
        QCOMPARE(box_texts(window.get()).size(), 1);  // said once, in a box
        QVERIFY(box_texts(window.get())[0].contains(state_path));
        type_line(QStringLiteral("再一行。"));
        window->save_state();
        QCOMPARE(box_texts(window.get()).size(), 1);  // not again while it keeps failing
        for (auto* box : window->findChildren<QMessageBox*>()) box->close();

        const QString chosen = elsewhere.path() + QStringLiteral("/rescued-%1.txt").arg(answer);
        Answers answers(chosen, static_cast<QMessageBox::StandardButton>(answer));
        window->close();
        QCOMPARE(answers.questions(), 1);
        QCOMPARE(!window->isVisible(), closes);
        QCOMPARE(read_bytes(state_path), old);
        QCOMPARE(files_under(bad.path()).keys(), QStringList{QStringLiteral("plumaris/state.json")});
        QCOMPARE(read_bytes(chosen),
                 answer == QMessageBox::Save ? (draft + QStringLiteral("再一行。")).toUtf8() : QByteArray("<missing>"));
    }

    // A damaged state file that cannot be moved aside (read-only directory):
    // the notice says so instead of naming a copy that does not exist, and
    // nothing is written over it, also once the directory can be written.
    void a_damaged_state_file_that_cannot_be_moved_stays_as_it_was() {
        BadDisk bad(BadDisk::ReadOnly);
        if (!bad.ready()) QSKIP(qPrintable(bad.why_not()));
        const auto close_window = qScopeGuard([this] { cleanup(); });  // before the disk goes
        const QString state_path = bad.path() + QStringLiteral("/plumaris/state.json");
        const QByteArray damaged("{\"format\":1,\"draft\":\"半个");
        write_bytes(state_path, damaged);
        bad.fail();
        use_state_home(bad.path());
        window = std::make_unique<MainWindow>();
        window->show();
        const QString notice = window->statusbar->currentMessage();
        QVERIFY2(!notice.contains(QStringLiteral(".damaged-")) && notice.contains(QStringLiteral("nor kept aside")),
                 qPrintable(notice));
        bad.mend();
        type_line(QStringLiteral("新稿。"));
        window->save_state();
        QVERIFY(window->autosave_failing());
        QVERIFY(box_texts(window.get()).join("\n").contains(QStringLiteral("does not write over it")));
        window.reset();
        QCOMPARE(files_under(bad.path()),
                 (QMap<QString, QByteArray>{{QStringLiteral("plumaris/state.json"), damaged}}));
    }

    // A newer version's keys (at the top, in the settings, in a row) come
    // through every autosave as they were; only the draft changes.
    void unknown_keys_of_a_newer_state_file_are_kept() {
        const QString home = elsewhere.path() + QStringLiteral("/newer");
        const QString state_path = home + QStringLiteral("/plumaris/state.json");
        QJsonObject newer = state_object(QStringLiteral("旧稿。"));
        newer.insert("outline", QJsonArray{"第一章", "第二章"});
        QJsonObject settings = newer.value("settings").toObject();
        settings.insert("min_length", 7);
        newer.insert("settings", settings);
        QJsonObject row = newer.value("rows").toArray().at(0).toObject();
        row.insert("starred", true);
        newer.insert("rows", QJsonArray{row});
        write_bytes(state_path, state_bytes(newer));
        use_state_home(home);
        window = std::make_unique<MainWindow>();
        type_line(QStringLiteral("续。"));
        window->save_state();
        window->save_state();
        QJsonObject expected = newer;
        expected.insert("draft", QStringLiteral("旧稿。续。"));
        QCOMPARE(QString::fromUtf8(read_bytes(state_path)), QString::fromUtf8(state_bytes(expected)));
    }

    // Two starts on one account: the second brings the first window to the
    // front and exits without writing; the state file holds the first's draft.
    void a_second_start_brings_the_first_window_forward() {
        const QString home = elsewhere.path() + QStringLiteral("/two");
        const QString state_path = home + QStringLiteral("/plumaris/state.json");
        use_state_home(home);
        SingleWindow single(state_path);
        QCOMPARE(single.claim(), SingleWindow::Claim::Mine);
        window = std::make_unique<MainWindow>();
        window->show();
        connect(&single, &SingleWindow::started_again, window.get(), &MainWindow::come_forward);
        QSignalSpy again(&single, &SingleWindow::started_again);
        type_line(QStringLiteral("第一个窗口的草稿。"));
        window->save_state();
        const QMap<QString, QByteArray> before = files_under(home);
        QCOMPARE(before.keys(),
                 (QStringList{QStringLiteral("plumaris/state.json"), QStringLiteral("plumaris/state.json.lock")}));

        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("C"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(PLUMARIS_WINDOW), QStringList{});
        QVERIFY(second.waitForFinished(kHangMs));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(second.readAllStandardOutput().contains("already open"), "the second start says where the work is");
        QTRY_COMPARE_WITH_TIMEOUT(again.count(), 1, kHangMs);
        QVERIFY(window->statusbar->currentMessage().contains(QStringLiteral("started again")));
        QCOMPARE(files_under(home), before);
        window->close();
        QCOMPARE(QJsonDocument::fromJson(read_bytes(state_path)).object().value("draft").toString(),
                 QStringLiteral("第一个窗口的草稿。"));
    }

    // The window keeping the state file is another process: a claim brings
    // it forward (it hears of the second start), however old its lock; once that process is killed
    // its lock is stale and the next start keeps the file.
    void a_crashed_window_leaves_its_state_file_to_the_next_start() {
        const QString home = elsewhere.path() + QStringLiteral("/crashed");
        const QString state_path = home + QStringLiteral("/plumaris/state.json");
        QProcess first;
        first.start(QStringLiteral(PLUMARIS_DRAFT_WRITER), {QStringLiteral("--keep"), state_path});
        QVERIFY(first.waitForReadyRead(kHangMs));
        QCOMPARE(first.readLine(), QByteArray("kept\n"));
        {
            // A lock is never stale for its age: the window may have been open for days.
            QFile lock(SingleWindow::lock_path(state_path));
            QVERIFY(lock.open(QIODevice::ReadWrite));
            QVERIFY(lock.setFileTime(QDateTime::currentDateTimeUtc().addDays(-3), QFileDevice::FileModificationTime));
        }
        {
            SingleWindow second(state_path);
            QCOMPARE(second.claim(), SingleWindow::Claim::BroughtForward);
        }
        QVERIFY(first.waitForReadyRead(kHangMs));
        QCOMPARE(first.readLine(), QByteArray("forward\n"));
        first.kill();  // SIGKILL: the lock file stays behind
        QVERIFY(first.waitForFinished(kHangMs));
        QVERIFY(QFileInfo::exists(SingleWindow::lock_path(state_path)));
        SingleWindow next(state_path);
        QCOMPARE(next.claim(), SingleWindow::Claim::Mine);
    }

    // In Chinese, the box of a window that saves nothing says so in Chinese.
    void the_notices_are_in_chinese() {
        use_state_home(elsewhere.path() + QStringLiteral("/chinese"));
        QVERIFY(install_translators(*qApp, QLocale(QLocale::Chinese, QLocale::China)));
        const auto english = qScopeGuard([] { remove_translators(*qApp); });
        window = std::make_unique<MainWindow>();
        window->show();
        window->keep_work_elsewhere(QStringLiteral("host:42"));
        const QString box = box_texts(window.get()).join("\n");
        QVERIFY2(box.contains(QStringLiteral("无法把你的工作保存到")) && box.contains(QStringLiteral("另一个窗口")) &&
                     box.contains(QStringLiteral("关闭窗口时会提议")),
                 qPrintable(box));
    }

    // The lock is held by a window that cannot be reached (another computer
    // sharing the home directory): this one saves nothing and says so.
    void a_window_that_cannot_reach_the_first_saves_nothing() {
        const QString home = elsewhere.path() + QStringLiteral("/unreachable");
        const QString state_path = home + QStringLiteral("/plumaris/state.json");
        const QByteArray old = state_bytes(state_object(QStringLiteral("另一处的稿子。")));
        write_bytes(state_path, old);
        QLockFile other(SingleWindow::lock_path(state_path));  // held, with nobody listening
        QVERIFY(other.tryLock(0));
        use_state_home(home);
        SingleWindow single(state_path);
        QCOMPARE(single.claim(), SingleWindow::Claim::Elsewhere);
        QVERIFY(single.holder().contains(QString::number(QCoreApplication::applicationPid())));
        window = std::make_unique<MainWindow>();
        window->show();
        window->keep_work_elsewhere(single.holder());
        QCOMPARE(window->textEdit->toPlainText(), QStringLiteral("另一处的稿子。"));
        QVERIFY(window->autosave_failing());
        QVERIFY(box_texts(window.get()).join("\n").contains(QStringLiteral("another window")));
        type_line(QStringLiteral("这里写的。"));
        window->save_state();
        window.reset();
        QCOMPARE(read_bytes(state_path), old);
    }
};

int main(int argc, char** argv) {
    g_mounts = private_mounts();  // before any thread: the namespace is the whole process's
    QApplication app(argc, argv);
    BadDaysTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_bad_days.moc"

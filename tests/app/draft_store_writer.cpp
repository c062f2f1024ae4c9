// Saves ever new states to the file given as its argument until it is
// killed: the window tests kill it at random moments and read what is left.
// With --keep, it keeps the state file as a window does (SingleWindow),
// prints "kept", and prints "forward" whenever Plumaris is started again for
// it, until it is killed.
#include <QtCore/QCoreApplication>
#include <QtCore/QString>

#include <cstdio>
#include <cstring>

#include "draft_store.h"
#include "single_window.h"

namespace {

int keep(const QString& path) {
    SingleWindow single(path);
    if (single.claim() != SingleWindow::Claim::Mine) return 1;
    QObject::connect(&single, &SingleWindow::started_again, [] {
        std::puts("forward");
        std::fflush(stdout);
    });
    std::puts("kept");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--keep") == 0) return keep(QString::fromLocal8Bit(argv[2]));
    if (argc != 2) return 2;
    const DraftStore store(QString::fromLocal8Bit(argv[1]));
    for (int i = 0;; ++i) {
        DraftState state;
        state.next_number = i;
        state.draft = QStringLiteral("草稿 %1 ").arg(i).repeated(20000);  // large enough that a write takes a while
        state.rows.append({QStringLiteral("Item%1").arg(i), QStringLiteral("样本 %1").arg(i), {}, {}, {}});
        if (!store.save(state)) return 1;
        if (i == 0) {
            std::puts("saved");
            std::fflush(stdout);
        }
    }
}

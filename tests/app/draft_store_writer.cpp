// Saves ever new states to the file given as its argument until it is
// killed: the window tests kill it at random moments and read what is left.
#include <QtCore/QCoreApplication>
#include <QtCore/QString>

#include <cstdio>

#include "draft_store.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    const DraftStore store(QString::fromLocal8Bit(argv[1]));
    for (int i = 0;; ++i) {
        DraftState state;
        state.next_number = i;
        state.draft = QStringLiteral("草稿 %1 ").arg(i).repeated(20000);  // large enough that a write takes a while
        state.rows.append({QStringLiteral("Item%1").arg(i), QStringLiteral("样本 %1").arg(i), {}, {}});
        if (!store.save(state)) return 1;
        if (i == 0) {
            std::puts("saved");
            std::fflush(stdout);
        }
    }
}

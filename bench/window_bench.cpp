// plumaris-window-bench: what following the sample being written in the
// window costs the generation. Runs the window's own run (4 samples) with
// the live text on and off, alternately, and prints the time per token of
// each. Give the platform as for any Qt program (-platform offscreen, or a
// display); the variants are the window's own.
//   plumaris-window-bench [--length N] [--rounds R] [--variant I]
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "main_window.h"

int main(int argc, char** argv) {
    int length_index = 5, rounds = 3, variant = 0;  // 500 tokens
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--length") == 0) length_index = std::atoi(argv[i + 1]) / 100;
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--variant") == 0) variant = std::atoi(argv[i + 1]);
    }
    qputenv("XDG_STATE_HOME", QByteArray("/tmp/plumaris-window-bench-state"));  // leave the user's draft alone
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    window.modulecomboBox->setCurrentIndex(variant);
    while (window.loading()) QTest::qWait(10);
    window.comboBox->setCurrentIndex(std::clamp(length_index, 1, 5));
    const int tokens = 4 * window.comboBox->currentText().toInt();

    std::vector<double> on, off;
    for (int r = 0; r < 2 * rounds; ++r) {
        const bool live = r % 2 == 0;
        window.set_live_text(live);
        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(window.analyseButton, Qt::LeftButton);
        while (!window.analyseButton->isEnabled()) QTest::qWait(1);
        (live ? on : off).push_back(static_cast<double>(timer.elapsed()) / tokens);
    }
    std::sort(on.begin(), on.end());
    std::sort(off.begin(), off.end());
    std::printf("tokens per run: %d (4 samples)\n", tokens);
    std::printf("live text on:  best %.2f ms/token, median %.2f\n", on.front(), on[on.size() / 2]);
    std::printf("live text off: best %.2f ms/token, median %.2f\n", off.front(), off[off.size() / 2]);
    std::printf("cost of the live text: %+.1f%% (best), %+.1f%% (median)\n", 100.0 * (on.front() / off.front() - 1),
                100.0 * (on[on.size() / 2] / off[off.size() / 2] - 1));
    return 0;
}

/*
 * Answers --version, or else builds the main window, reports a failed start and runs the event
 * loop.
 */
#include <QtCore/QLocale>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <cstring>
#include <iostream>

#include "main_window.h"
#include "plumaris_version.h"
#include "translation.h"

int main(int argc, char* argv[]) {
    // Handled before QApplication exists, so the version can be printed without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "plumaris " << PLUMARIS_VERSION << std::endl;
            return 0;
        }
    }
    QApplication app(argc, argv);
    // Translators come before the window, whose constructor already fetches its texts with tr().
    // The window is declared after app and so is destroyed before it.
    install_translators(app, QLocale::system());
    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>();
    } catch (const std::exception& e) {
        std::cerr << "Plumaris cannot start: " << e.what() << std::endl;
        const QString platform = QGuiApplication::platformName();
        // On these two platforms nobody could close a message box, and the process would hang in
        // it.
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
            QMessageBox::critical(nullptr, QCoreApplication::translate("main", "Plumaris cannot start"),
                                  QString::fromStdString(e.what()));
        }
        return 1;
    }
    window->show();
    return app.exec();
}

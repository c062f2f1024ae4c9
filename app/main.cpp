#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <iostream>

#include "main_window.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>();
    } catch (const std::exception& e) {
        std::cerr << "Plumaris cannot start: " << e.what() << std::endl;
        const QString platform = QGuiApplication::platformName();
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
            QMessageBox::critical(nullptr, QStringLiteral("Plumaris cannot start"), QString::fromStdString(e.what()));
        }
        return 1;
    }
    window->show();
    return app.exec();
}

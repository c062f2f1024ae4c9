/*
 * Starts the program in a fixed order: the version answer, the application object, the
 * translations, the claim on the state file, and then the window. A start that finds a window
 * already open ends with 0 before a MainWindow is made; a window that cannot be set up ends with
 * 1.
 */
#include <QtCore/QLocale>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <cstring>
#include <iostream>

#include "draft_store.h"
#include "main_window.h"
#include "plumaris_version.h"
#include "single_window.h"
#include "translation.h"

int main(int argc, char* argv[]) {
    // Handled before QApplication exists, so it also works where there is no display to connect
    // to.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "plumaris " << PLUMARIS_VERSION << std::endl;
            return 0;
        }
    }
    QApplication app(argc, argv);
    // Comes before the first translated message, since text looked up earlier would stay in
    // English.
    install_translators(app, QLocale::system());
    // One window per state file: a second start brings the first to the front.
    SingleWindow single(DraftStore::default_path());
    const SingleWindow::Claim claim = single.claim();
    if (claim == SingleWindow::Claim::BroughtForward) {
        std::cout << QCoreApplication::translate("main", "Plumaris is already open: its window is brought to the front.")
                         .toStdString()
                  << std::endl;
        return 0;
    }
    // Declared after `app` and `single`, so it is destroyed before them; widgets must be gone
    // before the QApplication is.
    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>();
    } catch (const std::exception& e) {
        std::cerr << "Plumaris cannot start: " << e.what() << std::endl;
        const QString platform = QGuiApplication::platformName();
        // On these platforms nobody can see or close a box, and exec() would wait forever; the
        // message on stderr has to do.
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
            // A plain sentence for the writer; the technical account under "Show Details".
            const auto* none = dynamic_cast<const NoVariantLoads*>(&e);
            QMessageBox box(QMessageBox::Critical, QCoreApplication::translate("main", "Plumaris cannot start"),
                            none ? none->summary
                                 : QCoreApplication::translate("main", "The window could not be set up. The details "
                                                                       "say why."),
                            QMessageBox::Close);
            box.setTextFormat(Qt::PlainText);
            box.setDetailedText(QString::fromStdString(e.what()));
            box.exec();
        }
        return 1;
    }
    QObject::connect(&single, &SingleWindow::started_again, window.get(), &MainWindow::come_forward);
    window->show();
    if (claim == SingleWindow::Claim::Elsewhere) window->keep_work_elsewhere(single.holder());  // says so over the window
    return app.exec();
}

/*
 * Keeps the installed translators alive in two function-local slots, since the application only
 * refers to them and does not own them. Installing first empties both slots, so a repeated call
 * replaces the old language.
 */
#include "translation.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLibraryInfo>
#include <QtCore/QTranslator>

#include <memory>

namespace {

std::unique_ptr<QTranslator>& own() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

std::unique_ptr<QTranslator>& qt() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

}  // namespace

bool install_translators(QCoreApplication& app, const QLocale& locale) {
    // Registers the compiled-in resources, so that the ":/translations" path can be found.
    Q_INIT_RESOURCE(translations);
    remove_translators(app);
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(locale, QStringLiteral("plumaris"), QStringLiteral("_"), QStringLiteral(":/translations"))) {
        return false;
    }
    app.installTranslator(translator.get());
    own() = std::move(translator);
    // Qt's own texts are optional: when they fail to load, the result is still true.
    auto base = std::make_unique<QTranslator>();
    if (base->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                   QLibraryInfo::location(QLibraryInfo::TranslationsPath))) {
        app.installTranslator(base.get());
        qt() = std::move(base);
    }
    return true;
}

void remove_translators(QCoreApplication& app) {
    for (auto* slot : {&own(), &qt()}) {
        // Taken out of the application before the reset destroys it.
        if (*slot) app.removeTranslator(slot->get());
        slot->reset();
    }
}

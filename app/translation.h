// The window's own messages in the user's language.
#pragma once

#include <QtCore/QLocale>

class QCoreApplication;

// Installs the program's translation for `locale` (and Qt's own, for the
// standard buttons) when there is one; English otherwise. The translations
// are built into the program. Returns whether the program's was found.
bool install_translators(QCoreApplication& app, const QLocale& locale);

// Takes back what install_translators installed.
void remove_translators(QCoreApplication& app);

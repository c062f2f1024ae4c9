// A warning for the writer whose text may quote a file or a server: shown
// as plain text, never as markup, and deleted once closed.
#pragma once

#include <QtCore/QString>

class QWidget;

// `details`, when given, goes under "Show Details" (the technical message
// behind a plain sentence).
void show_warning(QWidget* parent, const QString& title, const QString& text, const QString& details = {});

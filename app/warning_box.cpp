/*
 * Opens a warning without blocking the caller: open() returns at once, so the box lives on the
 * heap until it is closed.
 */
#include "warning_box.h"

#include <QtWidgets/QMessageBox>

void show_warning(QWidget* parent, const QString& title, const QString& text, const QString& details) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) box->setDetailedText(details);  // always shown as plain text
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

#include "sample_pane.h"

#include <QtGui/QTextCharFormat>
#include <QtGui/QTextCursor>
#include <QtWidgets/QTextBrowser>

void show_sample(QTextBrowser* pane, const QString& sample, const QString& typed, const QString& new_text,
                 bool as_typed) {
    if (!as_typed || typed.isEmpty()) {
        pane->setPlainText(sample);
        return;
    }
    pane->clear();
    QTextCursor cursor(pane->document());
    // Inserted as text with a format, so that nothing in it is read as markup.
    QTextCharFormat prompt;
    prompt.setForeground(pane->palette().color(QPalette::Disabled, QPalette::Text));
    cursor.insertText(typed, prompt);
    cursor.insertText(new_text, QTextCharFormat());
}

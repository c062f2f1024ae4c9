// The status bar's passing message, cut with "…" where it would reach the
// permanent model label at its right (Qt's own status bar clips it there
// mid-character, or lets the label squeeze it); the whole message is the
// status bar's tooltip meanwhile.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class QLabel;
class QStatusBar;

class StatusElision : public QObject {
    Q_OBJECT
public:
    // `label`: the permanent widget the message must stay clear of.
    StatusElision(QStatusBar* bar, QLabel* label);

    // The message as it is drawn now: whole when it fits, else its start and "…".
    QString shown_text() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Where the message is drawn: from the left edge to just before the label.
    int message_width() const;

    QStatusBar* bar_;
    QLabel* label_;
};

/*
 * Takes over the painting of a status bar that is showing a message, so that the text ends in an
 * ellipsis before it reaches the label. The constructor hooks the bar's events and its message
 * changes; shown_text() cuts the message to message_width(), and both the painting and the tooltip
 * rely on that result. With no message, the bar paints itself.
 */
#include "status_elision.h"

#include <QtCore/QEvent>
#include <algorithm>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOption>

namespace {

constexpr int kLeft = 6;  // where QStatusBar begins its message
constexpr int kGap = 8;   // between the message and the label

}  // namespace

StatusElision::StatusElision(QStatusBar* bar, QLabel* label) : QObject(bar), bar_(bar), label_(label) {
    bar_->installEventFilter(this);
    connect(bar_, &QStatusBar::messageChanged, this, [this](const QString& message) {
        bar_->setToolTip(shown_text() == message ? QString() : message);
    });
}

int StatusElision::message_width() const {
    // A visible label with text at x = 400 gives a right edge of 392 and a width of 386; without
    // one the message may run to 12 pixels from the bar's end.
    const int right = label_->isVisible() && !label_->text().isEmpty() ? label_->x() - kGap : bar_->width() - 12;
    return std::max(0, right - kLeft);
}

QString StatusElision::shown_text() const {
    return bar_->fontMetrics().elidedText(bar_->currentMessage(), Qt::ElideRight, message_width());
}

bool StatusElision::eventFilter(QObject* watched, QEvent* event) {
    if (watched != bar_ || event->type() != QEvent::Paint || bar_->currentMessage().isEmpty()) {
        return QObject::eventFilter(watched, event);
    }
    // As QStatusBar paints itself while a message is shown (the panel, the
    // frame of the permanent label), with the message elided.
    QPainter painter(bar_);
    QStyleOption panel;
    panel.initFrom(bar_);
    bar_->style()->drawPrimitive(QStyle::PE_PanelStatusBar, &panel, &painter, bar_);
    if (label_->isVisible()) {
        QStyleOption frame;
        frame.rect = label_->geometry().adjusted(-2, -1, 2, 1);
        frame.palette = bar_->palette();
        frame.state = QStyle::State_None;
        bar_->style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &frame, &painter, label_);
    }
    painter.setPen(bar_->palette().windowText().color());
    painter.drawText(QRect(kLeft, 0, message_width(), bar_->height()),
                     Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, shown_text());
    // Returning true keeps QStatusBar from painting its uncut message over this one.
    return true;
}

#include "pane_divider.h"

#include <QtCore/QEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QGridLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMinEditor = 120;  // pixels the editor keeps at least
constexpr int kHandle = 6;       // the handle's width, over the layout's gap

}  // namespace

PaneDivider::PaneDivider(QWidget* window, QWidget* editor, QLayout* side, QGridLayout* row)
    : QWidget(window), editor_(editor), side_(side), row_(row) {
    setCursor(Qt::SplitHCursor);
    setToolTip(tr("Drag to share the width between the draft and the samples"));
    editor_->installEventFilter(this);
    editor_->parentWidget()->installEventFilter(this);
    raise();
}

int PaneDivider::room() const {
    // The row's width less its spacing: steady while the editor and the side trade width within it.
    return row_->geometry().width() - std::max(0, row_->horizontalSpacing());
}

QList<int> PaneDivider::sizes() const {
    const int room_now = room();
    const int editor = share_ < 0 ? editor_->width() : chosen_width(room_now);
    return {editor, room_now - editor};
}

int PaneDivider::chosen_width(int room_now) const {
    const int upper = std::max(kMinEditor, room_now - side_->minimumSize().width());
    return std::clamp(static_cast<int>(std::lround(share_ * room_now)), kMinEditor, upper);
}

void PaneDivider::set_sizes(const QList<int>& sizes) {
    if (sizes.size() != 2 || sizes[0] + sizes[1] <= 0) {
        share_ = -1;
        editor_->setMinimumWidth(0);
        editor_->setMaximumWidth(QWIDGETSIZE_MAX);
        return;
    }
    share_ = static_cast<double>(sizes[0]) / (sizes[0] + sizes[1]);
    apply();
}

void PaneDivider::apply() {
    const int room_now = room();
    if (share_ < 0 || room_now <= 0 || !editor_->isVisible()) return;  // laid out once shown
    const int width = chosen_width(room_now);
    if (editor_->minimumWidth() != width || editor_->maximumWidth() != width) editor_->setFixedWidth(width);
}

void PaneDivider::place() {
    // Over the gap right of the editor (the layout's spacing), the height of the editor.
    const QWidget* parent = editor_->parentWidget();
    const QPoint top = parent->mapTo(parentWidget(), editor_->geometry().topRight());
    const int width = std::max(kHandle, row_->horizontalSpacing());
    setGeometry(top.x() + 1, top.y(), width, editor_->height());
    raise();
    show();
}

bool PaneDivider::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::Show) {
        apply();
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void PaneDivider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging_ = true;
}

void PaneDivider::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return QWidget::mouseMoveEvent(event);
    // The editor's new right edge: where the pointer is, from the editor's left.
    const int at = mapTo(window(), event->pos()).x() - editor_->mapTo(window(), QPoint(0, 0)).x();
    const int room_now = room();
    if (room_now <= 0) return;
    share_ = std::clamp(static_cast<double>(at) / room_now, 0.0, 1.0);
    apply();
    emit moved();
}

void PaneDivider::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragging_) {
        dragging_ = false;
        emit moved();
    }
    QWidget::mouseReleaseEvent(event);
}

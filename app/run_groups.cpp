/*
 * Marks the first row of each run in the results list and draws a header strip above it. The mark
 * is a data role on the item, read through starts_run() by list code and directly from the model
 * index by the delegate. keep_run_headers() has to run while the doomed rows are still in the
 * list, since it finds each run's extent by walking from mark to mark. In the delegate, sizeHint()
 * reserves the height that paint() and paint_row() then fill, so their conditions and heights must
 * stay in step.
 */
#include "run_groups.h"

#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListWidget>

#include <algorithm>

#include "result_rows.h"

namespace {

QString preview_of(const QModelIndex& index) {
    return ResultRows::preview(index.data(ResultRows::kContinuationRole).toString());
}

}  // namespace

bool starts_run(const QListWidgetItem* item) { return item->data(kRunStartRole).toBool(); }

void set_starts_run(QListWidgetItem* item, bool starts) {
    // False is stored as an invalid value, which reads back as false and leaves the row like one
    // never marked.
    item->setData(kRunStartRole, starts ? QVariant(true) : QVariant());
}

void keep_run_headers(QListWidget* list, const QList<QListWidgetItem*>& doomed) {
    bool header_lost = false;  // the current run's first row goes, and no later row of it took its place yet
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        const bool goes = doomed.contains(item);
        if (starts_run(item)) {
            // A new run's first row resets the flag either way, so a run removed whole passes no
            // header to the next. With A1, A2, A3, B1 and A1 and A2 doomed, A3 takes the mark and
            // B1 keeps its own.
            header_lost = goes;
        } else if (header_lost && !goes) {
            set_starts_run(item, true);
            header_lost = false;
        }
    }
}

int RunHeaderDelegate::header_height(const QStyleOptionViewItem& option) {
    return option.fontMetrics.height() + 8;
}

QSize RunHeaderDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // One more text line for the preview and, separately, one strip for the header; a row may have
    // both, either or neither.
    if (!preview_of(index).isEmpty()) size.setHeight(size.height() + option.fontMetrics.height());
    if (index.data(kRunStartRole).toBool()) size.setHeight(size.height() + header_height(option));
    return size;
}

void RunHeaderDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!index.data(kRunStartRole).toBool()) {
        paint_row(painter, option, index);
        return;
    }
    const int strip = header_height(option);
    QRect header = option.rect;
    header.setHeight(strip);
    // The pen and font set for the strip must not leak into the row drawn after it, hence the save
    // and restore.
    painter->save();
    painter->fillRect(header, option.palette.alternateBase());
    painter->setPen(option.palette.color(QPalette::Disabled, QPalette::Text));
    QFont font = option.font;
    font.setBold(true);
    painter->setFont(font);
    // The run's description is the row's tooltip, so the header needs no text of its own.
    const QString text = index.data(Qt::ToolTipRole).toString();
    const QRect text_rect = header.adjusted(4, 0, -4, 0);
    painter->drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      QFontMetrics(font).elidedText(text, Qt::ElideRight, text_rect.width()));
    painter->restore();

    // Moving only the top keeps the bottom edge, so the row gets the height that sizeHint reserved
    // less the strip.
    QStyleOptionViewItem row = option;
    row.rect.setTop(option.rect.top() + strip);
    paint_row(painter, row, index);
}

void RunHeaderDelegate::paint_row(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    const QString preview = preview_of(index);
    if (preview.isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The style draws the label, background and selection from this copy. Top alignment keeps the
    // label off the lower line, where the preview goes.
    QStyleOptionViewItem label = option;
    initStyleOption(&label, index);
    label.displayAlignment = Qt::AlignLeft | Qt::AlignTop;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &label, painter, widget);
    const int line = option.fontMetrics.height();
    // Asking the style for the text area lines the preview up with the label, one line height
    // below it.
    QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &label, widget);
    text.setTop(text.top() + line);
    text.setHeight(line);
    painter->save();
    // The dimmed colour is for unselected rows; on the selection's background the preview takes
    // the highlighted text colour.
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                             : option.palette.color(QPalette::Disabled, QPalette::Text));
    painter->setFont(option.font);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      option.fontMetrics.elidedText(preview, Qt::ElideRight, text.width()));
    painter->restore();
}

// The results list grouped by run: the first row of each run carries a
// header strip (the run's time, variant and settings) drawn above its label.
// The header is part of that row, not a row of its own, so the list keeps
// exactly one row per sample and the rows keep their labels. Under its
// label each row shows, in grey, the beginning of its new text.
#pragma once

#include <QtCore/QList>
#include <QtWidgets/QStyledItemDelegate>

class QListWidget;
class QListWidgetItem;

// Marks the first row of a run; the run's header text is the row's tooltip.
constexpr int kRunStartRole = Qt::UserRole + 2;
// Set on a row that took over its run's header when the rows before it were
// removed: the removal's number, so that undoing it gives the header back.
constexpr int kHeaderTakenOverRole = Qt::UserRole + 4;

bool starts_run(const QListWidgetItem* item);
void set_starts_run(QListWidgetItem* item, bool starts);

// Before `doomed` rows are removed: the first remaining row of each run that
// loses its first row becomes that run's first row, so its header stays.
void keep_run_headers(QListWidget* list, const QList<QListWidgetItem*>& doomed);

class RunHeaderDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    static int header_height(const QStyleOptionViewItem& option);
    // The row's label and, under it, the beginning of its new text.
    void paint_row(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

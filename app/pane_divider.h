// A splitter handle between the editor and the results side (the list and
// the text pane), which the writer drags to share the width between them.
// The form's widgets keep their parents and grid cells: the handle lies over
// the gap between the two columns, and the editor takes the width chosen
// (as a share of the room, so it follows the window's size).
#pragma once

#include <QtCore/QList>
#include <QtWidgets/QWidget>

class QGridLayout;
class QLayout;

class PaneDivider : public QWidget {
    Q_OBJECT
public:
    // `row`: the layout holding `editor` in its first column and `side` in its second.
    PaneDivider(QWidget* window, QWidget* editor, QLayout* side, QGridLayout* row);

    // The editor's and the side's widths now.
    QList<int> sizes() const;
    // Shares the width as `sizes` do (a saved split); empty: as the form lays it out.
    void set_sizes(const QList<int>& sizes);

signals:
    // The writer moved the handle.
    void moved();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The editor's width for the share, within what the side needs.
    void apply();
    void place();
    int room() const;  // the editor's and the side's widths together
    int chosen_width(int room) const;  // the editor's width for the share

    QWidget* editor_;
    QLayout* side_;
    QGridLayout* row_;
    double share_ = -1;  // the editor's share of the room; below 0: the form's layout
    bool dragging_ = false;
};

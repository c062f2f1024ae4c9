#include "window_view.h"

#include <QtCore/QJsonArray>

QJsonObject WindowView::to_json() const {
    QJsonObject o;
    // Only what differs from the defaults, so a state file of a window left as it was stays as it was.
    if (prompt_as_typed) o.insert("prompt_as_typed", true);
    if (editor_font_size > 0) o.insert("editor_font_size", editor_font_size);
    if (split.size() == 2) o.insert("split", QJsonArray{split[0], split[1]});
    return o;
}

WindowView WindowView::from_json(const QJsonObject& json) {
    WindowView view;
    view.prompt_as_typed = json.value("prompt_as_typed").toBool(false);
    const int size = json.value("editor_font_size").toInt(0);
    if (size >= kMinFontSize && size <= kMaxFontSize) view.editor_font_size = size;
    const QJsonArray split = json.value("split").toArray();
    if (split.size() == 2 && split[0].toInt(-1) >= 0 && split[1].toInt(-1) >= 0 &&
        split[0].toInt() + split[1].toInt() > 0) {
        view.split = {split[0].toInt(), split[1].toInt()};
    }
    return view;
}

// How the window shows the work, beside what a run takes: whether the pane
// shows the writer's prompt as typed, the editor's font size and the sizes
// of the editor and the results side. Saved with the draft.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QList>

struct WindowView {
    bool prompt_as_typed = false;  // the pane shows the prompt as typed, then the new text
    int editor_font_size = 0;      // points; 0: the system's size
    QList<int> split;              // the editor's and the results side's widths; empty: as the form lays them out

    static constexpr int kMinFontSize = 6;
    static constexpr int kMaxFontSize = 48;

    QJsonObject to_json() const;
    // Values missing or out of range keep their defaults.
    static WindowView from_json(const QJsonObject& json);
};

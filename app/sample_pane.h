// What the text pane shows of a sample: the sample as the model read and
// wrote it (plain text, never markup), or, as the view option chooses, the
// writer's prompt as typed in grey followed by the new text.
#pragma once

#include <QtCore/QString>

class QTextBrowser;

// `typed` and `new_text`: the prompt as typed and the sample's new text;
// the sample alone is shown when `as_typed` is off or `typed` is empty.
void show_sample(QTextBrowser* pane, const QString& sample, const QString& typed, const QString& new_text,
                 bool as_typed);

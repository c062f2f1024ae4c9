// The Help menu's boxes: the guide, and About (version, licence, the
// loaded model and where it came from).
#pragma once

class QWidget;

void show_guide(QWidget* parent);
// `variant`: the index of the variant in use.
void show_about(QWidget* parent, int variant);

// What a length of the length list will do with the loaded model, said on
// the list before the run: lengths the model's context cannot hold are
// marked, and their tooltip says what each sampler does with them.
#pragma once

#include <cstdint>

class QComboBox;

// Marks (italic, with a tooltip) every length item of `lengths` that the
// model's context of `context` positions cannot hold after a one-token
// prompt, and clears the marks of the others; the list's own tooltip tells
// of the chosen item. `cached` is the run settings' sampler. Items whose
// text is no number (the list's title) are left alone.
void note_lengths_past_context(QComboBox* lengths, int64_t context, bool cached);

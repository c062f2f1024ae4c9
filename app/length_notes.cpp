/*
 * Compares the number in each list item with the model's context and sets or clears that item's
 * font and tooltip. The list's own tooltip is a copy of the current item's, so the function has to
 * run again when the selection changes, as well as after a change of model or sampler.
 */
#include "length_notes.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QFont>
#include <QtWidgets/QComboBox>

namespace {

QString note(int64_t context, bool cached) {
    const QString count = QString::number(context);
    if (cached) {
        return QCoreApplication::translate("LengthNotes",
                                           "Longer than the model's context of %1 positions: the cached sampler "
                                           "stops at the context's end, and every sample is kept.")
            .arg(count);
    }
    return QCoreApplication::translate("LengthNotes",
                                       "Longer than the model's context of %1 positions: past it, the standard "
                                       "sampler reads the last %2 tokens at each step, which is slower; every "
                                       "sample is kept.")
        .arg(count)
        .arg(context - 1);
}

}  // namespace

void note_lengths_past_context(QComboBox* lengths, int64_t context, bool cached) {
    for (int i = 0; i < lengths->count(); ++i) {
        bool number = false;
        const int length = lengths->itemText(i).toInt(&number);
        if (!number) continue;
        // A prompt of one token leaves context - 1 positions for new tokens.
        const bool past = context > 0 && length > context - 1;
        // With a context of 1024, length 1023 stays plain and 1024 is marked. A context of 0 or
        // less marks nothing.
        QFont font = lengths->font();
        font.setItalic(past);
        // An invalid QVariant removes an earlier mark, and the item falls back to the list's font.
        lengths->setItemData(i, past ? QVariant(font) : QVariant(), Qt::FontRole);
        lengths->setItemData(i, past ? note(context, cached) : QVariant(), Qt::ToolTipRole);
    }
    // For an unmarked item this is an empty string, which clears the list's tooltip.
    lengths->setToolTip(lengths->itemData(lengths->currentIndex(), Qt::ToolTipRole).toString());
}

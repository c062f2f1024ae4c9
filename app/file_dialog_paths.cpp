/*
 * Keeps the last chosen folder in one string that lasts as long as the process, and completes file
 * names from a dialog's filter.
 */
#include "file_dialog_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

namespace {

QString& last_folder() {
    static QString folder;
    return folder;
}

}  // namespace

QString dialog_folder() { return last_folder().isEmpty() ? QDir::homePath() : last_folder(); }

void remember_folder(const QString& path) {
    if (!path.isEmpty()) last_folder() = QFileInfo(path).absolutePath();
}

QString with_filter_extension(const QString& path, const QString& selected_filter) {
    // Anything after a last dot counts as an extension, so "draft.v2" stays as it is. With the
    // filter "Text (*.txt *.md)", "notes" becomes "notes.txt"; "All files (*)" adds nothing.
    if (path.isEmpty() || !QFileInfo(path).suffix().isEmpty()) return path;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\*\\.(\\w+)")).match(selected_filter);
    return m.hasMatch() ? path + QLatin1Char('.') + m.captured(1) : path;
}

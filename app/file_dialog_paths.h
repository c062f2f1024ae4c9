// Where the window's file dialogs start, and the name an export gets: the
// folder of the last file opened, saved or exported in this session (the
// home folder before any), never the directory the program was started
// in; and the chosen filter's extension for a name typed without one.
#pragma once

#include <QtCore/QString>

// The folder the next file dialog starts in.
QString dialog_folder();
// Remembers the folder of `path`, a file the writer chose.
void remember_folder(const QString& path);
// `path` with the extension of `selected_filter` (its first "*.ext")
// when the writer typed a name without one; else `path` as it is.
QString with_filter_extension(const QString& path, const QString& selected_filter);

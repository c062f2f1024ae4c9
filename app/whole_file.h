// Writing a file the writer keeps (the autosave, a saved draft, an export):
// afterwards the file holds the whole of the new bytes, or it is exactly as
// it was before.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Writes `bytes` to a temporary file beside `path`, unbuffered so that
// every write's failure (a full disk, a file size limit) is seen, checks
// each write, the flush and the sync to disk, and only then renames it into
// place. Returns the reason when it could not (the old file, if any, is then
// untouched and the temporary file removed); empty on success.
QString write_whole_file(const QString& path, const QByteArray& bytes);

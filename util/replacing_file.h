// Writing a file users keep: the new bytes go to a temporary name beside it,
// are flushed and checked, and only then renamed into place, so a failed
// write (a full disk, a stopped program) leaves the old file whole.
#pragma once

#include <string>

namespace plumaris {

// A temporary file beside `path` ("<path>.XXXXXX", created empty and
// private to this object) that commit() renames onto `path`. Until then the
// old file at `path`, if any, is untouched; an uncommitted temporary is
// removed when the object ends.
class ReplacingFile {
public:
    explicit ReplacingFile(std::string path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    const std::string& temporary() const { return temporary_; }
    const std::string& path() const { return path_; }

    // Flushes the temporary to the disk and renames it onto path(). Throws
    // std::runtime_error naming path() when that fails.
    void commit();

private:
    std::string path_, temporary_;
    bool committed_ = false;
};

// Writes `contents` to `path` through a ReplacingFile. Throws
// std::runtime_error naming `path` ("Cannot write ...: the old file is
// unchanged") when any step fails.
void write_replacing(const std::string& path, const std::string& contents);

}  // namespace plumaris

/*
 * Builds the new contents in a temporary file and swaps it in by rename. The constructor creates
 * and closes the temporary, the caller writes it by name and closes it, then commit() syncs and
 * renames; without a commit the destructor unlinks it.
 */
#include "replacing_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace plumaris {
namespace {

std::runtime_error write_error(const std::string& path, const std::string& reason) {
    return std::runtime_error("Cannot write '" + path + "': " + reason + "; the old file, if any, is unchanged");
}

}  // namespace

ReplacingFile::ReplacingFile(std::string path) : path_(std::move(path)) {
    // In the same directory, since rename cannot cross file systems.
    std::string name = path_ + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw write_error(path_, std::string("cannot create a file beside it: ") + std::strerror(errno));
    // mkstemp makes the file private; it gets the mode a new file of this
    // user's would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    temporary_ = name;
}

ReplacingFile::~ReplacingFile() {
    if (!committed_) ::unlink(temporary_.c_str());
}

void ReplacingFile::commit() {
    // fsync acts on the file, not the descriptor, so a fresh one covers what the caller wrote,
    // provided its stream was flushed.
    const int fd = ::open(temporary_.c_str(), O_RDONLY);
    if (fd < 0) throw write_error(path_, std::strerror(errno));
    const bool synced = ::fsync(fd) == 0;
    const int sync_errno = errno;
    ::close(fd);
    if (!synced) throw write_error(path_, std::strerror(sync_errno));
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) throw write_error(path_, std::strerror(errno));
    committed_ = true;
}

void write_replacing(const std::string& path, const std::string& contents) {
    ReplacingFile file(path);
    std::FILE* out = std::fopen(file.temporary().c_str(), "wb");
    if (out == nullptr) throw write_error(path, std::strerror(errno));
    const bool written = std::fwrite(contents.data(), 1, contents.size(), out) == contents.size();
    const int write_errno = errno;
    // Closing flushes buffered bytes, so a full disk may show only here; write_errno was saved
    // because fclose can overwrite it.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) throw write_error(path, std::strerror(written ? errno : write_errno));
    file.commit();
}

}  // namespace plumaris

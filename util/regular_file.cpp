#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "model_error.h"

namespace plumaris {
namespace {

std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

[[noreturn]] void refuse(const std::string& what, mode_t mode) {
    std::string message = what + " is not a regular file but " + kind_of(mode);
    if (!message.empty()) message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    throw ModelError(message);
}

}  // namespace

int open_regular_file(const std::string& path, const std::string& what) {
    // Checked before opening, since the open itself is what waits on a pipe.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw ModelError("Cannot open " + what + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse(what, st.st_mode);
    // Non-blocking, should a pipe take the file's place after the check;
    // reads of a regular file are not affected by it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ModelError("Cannot open " + what + ": " + std::strerror(errno));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        if (!S_ISREG(st.st_mode)) refuse(what, st.st_mode);
        throw ModelError("Cannot open " + what + ": " + std::strerror(err));
    }
    return fd;
}

std::string read_regular_file(const std::string& path, const std::string& what, std::size_t max_bytes) {
    const int fd = open_regular_file(path, what);
    struct stat st {};
    std::string bytes;
    const auto too_large = [&](std::size_t found) {
        ::close(fd);
        return ModelError("Cannot read " + what + ": it holds " + std::to_string(found) + " bytes or more, " +
                          "beyond the " + std::to_string(max_bytes) + " such a file may hold");
    };
    if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > max_bytes) throw too_large(st.st_size);
    // Read to the end rather than to the size seen, up to one byte past the
    // limit, in case the file grows meanwhile.
    char chunk[1 << 16];
    while (bytes.size() <= max_bytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw ModelError("Cannot read " + what + ": " + std::strerror(err));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    if (bytes.size() > max_bytes) throw too_large(bytes.size());
    ::close(fd);
    return bytes;
}

}  // namespace plumaris

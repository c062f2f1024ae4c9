/*
 * Maps a whole regular file read-only and hands it out through a shared_ptr, whose last owner
 * unmaps it. The length comes from the opened descriptor, and release() can drop copied pages
 * early while the mapping stays.
 */
#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model_error.h"
#include "regular_file.h"

namespace plumaris {

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path) {
    const int fd = open_regular_file(path, "'" + path + "'");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw ModelError("Cannot open '" + path + "': " + std::strerror(err));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file becomes a null pointer with size 0, which
    // release() and the destructor check for.
    if (size == 0) {
        ::close(fd);
        return std::shared_ptr<const MappedFile>(new MappedFile(path, nullptr, 0));
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // Saved before close, which may change errno; the mapping outlives the descriptor.
    const int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) throw ModelError("Cannot map '" + path + "' into memory: " + std::strerror(err));
    return std::shared_ptr<const MappedFile>(new MappedFile(path, static_cast<const std::uint8_t*>(p), size));
}

void MappedFile::release(const void* p, std::size_t n) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(p), end = begin + n;
    const auto first = reinterpret_cast<std::uintptr_t>(data_), last = first + size_;
    if (data_ == nullptr || begin < first || end > last) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds inward, so neighbours sharing an end page keep it: with 4096-byte pages, offsets 100
    // to 10100 give up only 4096 to 8192.
    const std::uintptr_t from = (begin + page - 1) / page * page, to = end / page * page;
    if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace plumaris

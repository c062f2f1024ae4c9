// A read-only memory map of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plumaris {

class MappedFile {
public:
    // Maps `path` and reads it in (so that loading pays the disk once, not the
    // first forward pass). Throws ModelError naming the file.
    static std::shared_ptr<const MappedFile> open(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    const std::string& path() const { return path_; }
    // Gives back the memory of the whole pages within [p, p + n), once their
    // bytes have been copied elsewhere; reading them again reads the file
    // again. Does nothing for a range outside the mapping.
    void release(const void* p, std::size_t n) const;

private:
    MappedFile(std::string path, const std::uint8_t* data, std::size_t size)
        : path_(std::move(path)), data_(data), size_(size) {}
    std::string path_;
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace plumaris

// The digests by which the hub names a file's content, as lower-case hex:
// SHA-256 for a large file, the git blob id (SHA-1 of "blob SIZE\0" and the
// bytes) for a small one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace plumaris::hub {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    std::string hex_digest();  // ends the computation

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of a whole file; throws HubError when it cannot be read.
std::string sha256_of_file(const std::string& path);
// The git blob id of `bytes`, and of a whole file.
std::string git_blob_id(const std::string& bytes);
std::string git_blob_id_of_file(const std::string& path);

}  // namespace plumaris::hub

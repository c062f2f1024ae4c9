// Content digests as lower-case hex: SHA-256 (the model hub's name of a large
// file, the server's comparison of API keys) and the git blob id (SHA-1 of
// "blob SIZE\0" and the bytes: the hub's name of a small file).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace plumaris {

// A digest that could not be computed: the file could not be read, or the
// cryptography library would not start.
class DigestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

// The digest of a whole file; throws DigestError when it cannot be read.
std::string sha256_of_file(const std::string& path);
// The git blob id of `bytes`, and of a whole file.
std::string git_blob_id(const std::string& bytes);
std::string git_blob_id_of_file(const std::string& path);

}  // namespace plumaris

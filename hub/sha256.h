// SHA-256 of a stream of bytes, as lower-case hex: how the hub names a large
// file's content.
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

}  // namespace plumaris::hub

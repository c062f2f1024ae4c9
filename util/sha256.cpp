/*
 * Feeds bytes to OpenSSL's digest interface and returns the result as hex. EvpDigest owns the
 * context and serves both the incremental Sha256 class and the whole-file functions, which read in
 * blocks, so a large file is not held in memory. Git ids hash a header with the length before the
 * contents.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

namespace plumaris {

namespace {

// One OpenSSL digest computation, ended by hex().
class EvpDigest {
public:
    EvpDigest(const EVP_MD* md, const char* name) : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
            throw DigestError(std::string("Could not start a ") + name + " computation (OpenSSL)");
        }
    }
    ~EvpDigest() { EVP_MD_CTX_free(ctx_); }
    EvpDigest(const EvpDigest&) = delete;
    EvpDigest& operator=(const EvpDigest&) = delete;

    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    // Everything `in` still holds; `path` names it in the error.
    void update(std::istream& in, const std::string& path) {
        std::vector<char> buffer(1 << 20);
        // The last, short read sets eof and fail but still reports its bytes in gcount: 2.5 MiB
        // arrives as 1, 1 and 0.5 MiB. Hence only bad() counts as an error below.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad()) throw DigestError("Cannot read " + path + " to check its digest");
    }
    // Finalizes the context, so call it once and add nothing afterwards.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_, digest, &size);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < size; ++i) {
            // High half first: byte 0xAF gives af.
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// The NUL is hashed too and needs a counted string, since a plain "\0" literal would append
// nothing; size 5 gives 7 bytes.
std::string blob_header(std::size_t size) { return "blob " + std::to_string(size) + std::string(1, '\0'); }

}  // namespace

struct Sha256::Impl {
    EvpDigest digest{EVP_sha256(), "SHA-256"};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
Sha256::~Sha256() = default;
void Sha256::update(const void* data, std::size_t size) { impl_->digest.update(data, size); }
std::string Sha256::hex_digest() { return impl_->digest.hex(); }

std::string git_blob_id(const std::string& bytes) {
    EvpDigest sha1(EVP_sha1(), "SHA-1");
    const std::string header = blob_header(bytes.size());
    sha1.update(header.data(), header.size());
    sha1.update(bytes.data(), bytes.size());
    return sha1.hex();
}

std::string git_blob_id_of_file(const std::string& path) {
    // Opened at the end so that tellg gives the size, which the header needs before any content is
    // hashed.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw DigestError("Cannot read " + path + " to check its digest");
    const std::string header = blob_header(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    EvpDigest sha1(EVP_sha1(), "SHA-1");
    sha1.update(header.data(), header.size());
    sha1.update(in, path);
    return sha1.hex();
}

std::string sha256_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DigestError("Cannot read " + path + " to check its SHA-256");
    EvpDigest sha(EVP_sha256(), "SHA-256");
    sha.update(in, path);
    return sha.hex();
}

}  // namespace plumaris

/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, for data handed over in pieces or for
 * a whole file. A Sha256 object takes any number of update calls and then one hex_digest, which
 * finalises its context.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

#include "hub_error.h"

namespace plumaris::hub {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        throw HubError("Could not start a SHA-256 computation (OpenSSL)");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest, &size);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // The high four bits come first: byte 0x0f gives "0f", and the 32 bytes give 64
        // characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string sha256_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HubError("Cannot read " + path + " to check its SHA-256");
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short, so gcount, not the buffer size, says how much to
        // hash.
        sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw HubError("Cannot read " + path + " to check its SHA-256");
    return sha.hex_digest();
}

}  // namespace plumaris::hub

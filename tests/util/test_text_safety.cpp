// Text from outside made printable, digests, and the loopback address.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "loopback_host.h"
#include "printable.h"
#include "sha256.h"

namespace plumaris {
namespace {

TEST(PrintableTest, ServerTextIsEscapedForTheTerminal) {
    const std::pair<std::string, std::string> cases[] = {
        {"model.safetensors", "model.safetensors"},
        {"散文/模型.bin", "散文/模型.bin"},
        {"\x1b[2J", "\\x1B[2J"},
        {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x9b", "c1 \\u{009B}"},
        {"bidi \xe2\x80\xae", "bidi \\u{202E}"},
        {"bad \xff\xfe utf-8 \xe6\x95", "bad \\xFF\\xFE utf-8 \\xE6\\x95"},
        {"back\\slash", "back\\\\slash"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xF4\\x90\\x80\\x80"},
        {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
}

TEST(LoopbackHostTest, LoopbackHostsAreThisMachinesOnly) {
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true}, {"127.5.6.7", true},      {"localhost", true},    {"LocalHost", true},
        {"::1", true},       {"[::1]", true},          {"0.0.0.0", false},     {"192.168.1.2", false},
        {"::", false},       {"128.0.0.1", false},     {"example.com", false}, {"127.0.0.1.evil", false},
    };
    for (const auto& [host, loopback] : hosts) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(DigestTest, Sha256AndGitBlobIdsAreTheKnownOnes) {
    // The empty text's SHA-256, and the blob ids git gives "" and "hello\n".
    Sha256 sha;
    EXPECT_EQ(sha.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(git_blob_id(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_EQ(git_blob_id("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
    EXPECT_THROW(sha256_of_file("/nonexistent/file"), DigestError);
}

}  // namespace
}  // namespace plumaris

// The head of an HTTP/1.1 request (request line and header fields) read
// from the bytes a connection has received, within limits on its size and
// its number of fields, and with the framing rules that decide where its
// body ends checked before anything reads the body: one Content-Length
// (the same value repeated at most), of digits only; no Transfer-Encoding.
// A head that breaks a rule is an ApiError with the status to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plumaris::server {

struct HeadLimits {
    std::size_t max_bytes = 64 * 1024;   // the whole head, blank line included
    int max_fields = 100;                // header fields
    std::size_t max_field_bytes = 8192;  // one field's line
    std::size_t max_body = 1 << 20;      // the Content-Length it may announce
};

struct RequestHead {
    std::size_t size = 0;  // bytes of the head, its blank line included
    std::string method;
    std::string target;
    std::string version;                                      // "HTTP/1.1" or "HTTP/1.0"
    std::vector<std::pair<std::string, std::string>> fields;  // in order, values trimmed
    std::uint64_t content_length = 0;                         // 0 when none was given

    // The first value of a field (its name in any case), or none.
    std::optional<std::string> field(std::string_view name) const;
    // The head as the HTTP library is to read it: the same request line and
    // fields less Expect (whose interim answer is the connection's), and
    // "Content-Length: 0" where a method that may carry a body has none.
    std::string replayed() const;
};

// The head at the start of `received`, or none while it is incomplete.
// Throws ApiError: 431 for a head or a field over the limits (also while
// incomplete, as soon as they are broken), 400 for a malformed request line
// or field, a missing or repeated Host, or Content-Length values that are
// not digits or disagree; 411 for Transfer-Encoding; 413 for a body over
// the limit.
std::optional<RequestHead> read_request_head(std::string_view received, const HeadLimits& limits);

}  // namespace plumaris::server

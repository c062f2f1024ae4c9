/*
 * Turns the bytes of a request's head into a RequestHead, and that back into text for the HTTP
 * library. read_request_head tests the size limits on whatever has arrived, returns none until the
 * blank line is there, then splits the request line and the fields, and last settles the framing
 * from Host, Transfer-Encoding and Content-Length. Nothing is remembered between calls, so each
 * call needs the bytes from the head's first one on. replayed() builds its text from the parsed
 * parts, not from the bytes received.
 */
#include "request_head.h"

#include <algorithm>
#include <cctype>

#include "api_error.h"

namespace plumaris::server {
namespace {

ApiError bad_request(const std::string& code, const std::string& message) {
    return ApiError(400, "invalid_request_error", "", code, message);
}

ApiError too_large_head(const std::string& message) {
    return ApiError(431, "invalid_request_error", "", "header_too_large", message);
}

bool same_name(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes b to be as long as a and would read
    // past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The characters of a method or a field name (RFC 9110 "token").
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) continue;
        // Neither a space nor a tab is in this set, so "Host : a" and a folded line, which starts
        // with a blank, are both refused as fields.
        if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Lines are split at CRLF, so a lone CR or LF stays inside one. "A: 1\nB: 2" would be one field
// here and two to a reader that accepts a bare LF.
void check_line(std::string_view line) {
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos ||
        line.find('\0') != std::string_view::npos) {
        throw bad_request("malformed_request", "A line of the request head has a stray CR, LF or NUL");
    }
}

}  // namespace

std::optional<std::string> RequestHead::field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::string RequestHead::replayed() const {
    std::string out = method + " " + target + " " + version + "\r\n";
    bool has_length = false;
    for (const auto& [key, value] : fields) {
        if (same_name(key, "Expect")) continue;
        if (same_name(key, "Content-Length")) {
            if (has_length) continue;  // repeats agree: one is enough
            has_length = true;
        }
        out += key + ": " + value + "\r\n";
    }
    const bool may_have_body = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    // content_length is 0 in this case; saying so leaves the library no doubt about where the body
    // ends.
    if (may_have_body && !has_length) out += "Content-Length: 0\r\n";
    return out + "\r\n";
}

std::optional<RequestHead> read_request_head(std::string_view received, const HeadLimits& limits) {
    const std::size_t end = received.find("\r\n\r\n");
    // The head keeps the CRLF of its last line but not the blank line, so every line in it ends in
    // CRLF and the searches below find one. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n", end is 23,
    // head has 25 bytes and size becomes 27.
    const std::string_view head = received.substr(0, end == std::string_view::npos ? received.size() : end + 2);
    // The limits hold while the head is still arriving, so that neither
    // its bytes nor its lines pile up.
    if (head.size() + (end == std::string_view::npos ? 0 : 2) > limits.max_bytes) {
        throw too_large_head("The request head is over " + std::to_string(limits.max_bytes) + " bytes");
    }
    // The request line accounts for one LF, hence the - 1: with a limit of 100 fields, the 102nd
    // LF is refused.
    const auto lines = static_cast<int>(std::count(head.begin(), head.end(), '\n'));
    if (lines - 1 > limits.max_fields) {
        throw too_large_head("The request has more than " + std::to_string(limits.max_fields) + " header fields");
    }
    for (std::size_t start = 0;;) {
        const std::size_t next = head.find('\n', start);
        // The line's CR is counted, so a limit of 8192 leaves 8191 bytes of text. The last line is
        // measured even before its LF has come.
        if ((next == std::string_view::npos ? head.size() : next) - start > limits.max_field_bytes) {
            throw too_large_head("A line of the request head is over " + std::to_string(limits.max_field_bytes) +
                                 " bytes");
        }
        if (next == std::string_view::npos) break;
        start = next + 1;
    }
    if (end == std::string_view::npos) return std::nullopt;

    RequestHead r;
    r.size = end + 4;
    std::size_t at = head.find("\r\n");
    const std::string_view request_line = head.substr(0, at);
    check_line(request_line);
    const std::size_t first = request_line.find(' ');
    // Exactly two spaces are accepted. With no first space, second is npos too, which spares a
    // search from npos + 1, that is, from 0.
    const std::size_t second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
    if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos) {
        throw bad_request("malformed_request", "The request line must be METHOD TARGET HTTP/1.1");
    }
    r.method = std::string(request_line.substr(0, first));
    r.target = std::string(request_line.substr(first + 1, second - first - 1));
    r.version = std::string(request_line.substr(second + 1));
    if (!is_token(r.method) || r.target.empty() || (r.version != "HTTP/1.1" && r.version != "HTTP/1.0")) {
        throw bad_request("malformed_request", "The request line must be METHOD TARGET HTTP/1.1");
    }
    for (at += 2; at < head.size();) {
        const std::size_t line_end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, line_end - at);
        at = line_end + 2;
        check_line(line);
        const std::size_t colon = line.find(':');
        // No space before the colon, no folded lines: a name the library reads
        // differently could frame the body differently.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            throw bad_request("malformed_request", "A header field must be NAME: VALUE");
        }
        r.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }

    int hosts = 0;
    std::optional<std::string> length;
    for (const auto& [key, value] : r.fields) {
        if (same_name(key, "Host")) ++hosts;
        if (same_name(key, "Transfer-Encoding")) {
            // Refused whatever its value, and beside a Content-Length too: the two could give the
            // body different ends.
            throw ApiError(411, "invalid_request_error", "", "length_required",
                           "Send the request body with a Content-Length, not Transfer-Encoding");
        }
        if (!same_name(key, "Content-Length")) continue;
        // Nineteen digits are at most 9999999999999999999, below the 64-bit maximum of
        // 18446744073709551615, so stoull below cannot overflow or meet a sign.
        if (value.empty() || value.size() > 19 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw bad_request("invalid_content_length", "Content-Length must be a whole number of bytes");
        }
        // The values are compared as text, so "5" and "05" disagree.
        if (length && *length != value) {
            throw bad_request("invalid_content_length", "The request has Content-Length headers that disagree");
        }
        length = value;
    }
    if (hosts != 1) throw bad_request("malformed_request", "A request needs exactly one Host header");
    if (length) r.content_length = std::stoull(*length);
    if (r.content_length > limits.max_body) {
        throw ApiError(413, "invalid_request_error", "", "body_too_large", "The request body is too large");
    }
    return r;
}

}  // namespace plumaris::server

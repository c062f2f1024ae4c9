// One HTTP request at a time over libcurl, redirects not followed: the hub
// client decides where to go next and which requests carry the token. Every
// request is bounded: in time (a stall rule and an overall deadline), in the
// bytes of a body kept in memory, and by the caller's cancel check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace plumaris::hub {

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case, the last of repeated ones
    std::string body;                            // when the request had no on_body, or an error page's start
    bool stopped_by_sink = false;                // on_body returned false: the caller knows why

    std::string header(const std::string& lower_case_name) const;
};

struct HttpRequest {
    std::string url;
    bool head = false;                         // HEAD instead of GET
    std::string bearer_token;                  // sent as "Authorization: Bearer" when not empty
    int64_t range_from = -1;                   // ask for the bytes from here on (a resumed download)
    int stall_seconds = 60;                    // give up when no byte arrives for this long
    int deadline_seconds = 120;                // give up when the whole request takes longer (0: no limit)
    std::size_t max_body = 8u << 20;           // a 2xx body kept in memory longer than this is refused
    // A successful (2xx) response's body as it arrives, with the response's
    // status and headers; return false to stop the transfer (perform then
    // returns with stopped_by_sink set). Must not throw.
    std::function<bool(const HttpResponse& head, const char* data, std::size_t size)> on_body;
    // Bytes received so far of this response's body; return false to cancel.
    std::function<bool(int64_t received)> on_progress;
    // Asked about once a second at least, whatever the transfer does; true cancels.
    std::function<bool()> cancelled;
};

// Performs the request and returns the response, whatever its status. Throws
// DownloadCancelled when the caller cancelled it, DownloadStalled when no byte
// came for `stall_seconds` or the deadline passed, HubUnreachable for any
// other network failure, HubError for a 2xx body in memory longer than
// `max_body`.
HttpResponse perform(const HttpRequest& request);

// The scheme, host and port of an absolute URL ("https://host:443"), with the
// scheme's default port made explicit; empty when `url` is not absolute.
std::string origin_of(const std::string& url);
// Whether `url` is plain HTTP to a host other than the loopback address.
bool is_plain_http_off_loopback(const std::string& url);
// `location` (a redirect's target) made absolute against `base`.
std::string resolve_location(const std::string& base, const std::string& location);
// `text` with every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string encode_path(const std::string& text);

}  // namespace plumaris::hub

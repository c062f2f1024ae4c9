// One HTTP request at a time over libcurl, redirects not followed: the hub
// client decides where to go next and which requests carry the token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace plumaris::hub {

struct HttpRequest {
    std::string url;
    bool head = false;                         // HEAD instead of GET
    std::string bearer_token;                  // sent as "Authorization: Bearer" when not empty
    int64_t range_from = -1;                   // ask for the bytes from here on (a resumed download)
    int stall_seconds = 60;                    // give up when no byte arrives for this long
    // A successful (2xx) response's body as it arrives, with the status;
    // return false to stop the transfer.
    std::function<bool(long status, const char* data, std::size_t size)> on_body;
    // Bytes received so far of this response's body; return false to stop.
    std::function<bool(int64_t received)> on_progress;
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case, the last of repeated ones
    std::string body;                            // when the request had no on_body

    std::string header(const std::string& lower_case_name) const;
};

// Performs the request and returns the response, whatever its status. Throws
// DownloadCancelled when a callback stopped it, DownloadStalled when no byte
// came for `stall_seconds`, HubError for any other network failure.
HttpResponse perform(const HttpRequest& request);

// The scheme, host and port of an absolute URL ("https://host:443"), with the
// scheme's default port made explicit; empty when `url` is not absolute.
std::string origin_of(const std::string& url);
// `location` (a redirect's target) made absolute against `base`.
std::string resolve_location(const std::string& base, const std::string& location);
// `text` with every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string encode_path(const std::string& text);

}  // namespace plumaris::hub

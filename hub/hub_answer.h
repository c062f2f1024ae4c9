// What the hub said when it did not serve a request: its status, its error
// code, and its own reason in words, turned into the message a user reads.
#pragma once

#include <string>

#include "http_client.h"
#include "hub_settings.h"

namespace plumaris::hub {

struct HubAnswer {
    long status = 0;
    std::string error_code;  // X-Error-Code ("RepoNotFound", "GatedRepo", ...), printable
    std::string reason;      // X-Error-Message, else a short text or JSON "error" body; printable
};

// The answer of an unsuccessful response. An HTML page gives no reason; the
// words are escaped and cut at 300 bytes.
HubAnswer answer_of(const HttpResponse& response);

// "403 Forbidden", "404 Not Found", or the bare number for a status without
// a common name.
std::string status_text(long status);

// Throws for an answer other than success to the request for `what` ("revision
// 'main'", a file's name) of `repo`: HubRefusal for 401, 403, 404 and 410,
// saying which repository, what the hub answered and, where the hub named a
// cause (its error code), what it means; HubError for anything else. Never
// names a cause the hub did not give.
[[noreturn]] void refuse(const HubSettings& settings, const std::string& repo, const std::string& what,
                         const HubAnswer& answer);

}  // namespace plumaris::hub

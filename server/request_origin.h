// Which requests a browser may make: a page the user visits can send
// requests to the loopback address, and a name of the attacker's that
// resolves to it (DNS rebinding) lets the page read the answers. So the
// server answers only requests whose Host names it (localhost, 127.0.0.1,
// [::1], the address it listens on or the one the connection came to, with
// its port or none), and requests that carry an Origin only when that
// origin is this server's own or one the user allowed (--cors-origin; "*"
// only with an API key).
#pragma once

#include <string>
#include <vector>

namespace plumaris::server {

struct OriginRules {
    std::string host;                       // the address listened on
    int port = 0;                           // the port listened on
    std::vector<std::string> cors_origins;  // "scheme://host[:port]", or "*" for any
};

// Throws std::invalid_argument for an origin that is not scheme://host[:port]
// and for "*" without an API key.
void check_cors_origins(const std::vector<std::string>& origins, bool has_api_key);

// Whether the Host header names this server; `local_ip` is the address the
// connection came to.
bool host_allowed(const std::string& host_header, const std::string& local_ip, const OriginRules& rules);

// Whether a request with this Origin (empty: none, not a browser's page)
// may be answered.
bool origin_allowed(const std::string& origin, const std::string& host_header, const OriginRules& rules);

}  // namespace plumaris::server

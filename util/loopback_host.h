// Whether a host name or address is this machine's own: the hub client sends
// a token over plain HTTP only there, and the server asks for an API key
// everywhere else.
#pragma once

#include <string>

namespace plumaris {

// Whether `host` (a name or a literal address, IPv6 with or without
// brackets, in any case) is this machine's loopback address: localhost,
// 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string host);

}  // namespace plumaris

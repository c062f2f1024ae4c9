/*
 * Tests a host by its text alone, with no name lookup.
 */
#include "loopback_host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace plumaris {

bool is_loopback_host(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace plumaris

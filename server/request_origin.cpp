/*
 * Decides from the Host and Origin headers whether a request may be answered, and checks the list
 * of allowed origins it relies on. Names are compared in lower case and without IPv6 brackets.
 * origin_allowed takes the Host header as given, so its answer means something only for a Host
 * that host_allowed has accepted.
 */
#include "request_origin.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <stdexcept>

namespace plumaris::server {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string without_brackets(const std::string& name) {
    return name.size() >= 2 && name.front() == '[' && name.back() == ']' ? name.substr(1, name.size() - 2) : name;
}

}  // namespace

void check_cors_origins(const std::vector<std::string>& origins, bool has_api_key) {
    // regex_match must cover the whole text, so a path or even a trailing slash is refused.
    static const std::regex shape(R"(https?://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?)");
    for (const std::string& origin : origins) {
        if (origin == "*") {
            if (!has_api_key) {
                throw std::invalid_argument(
                    "--cors-origin '*' lets any web page the user opens use the server: it needs an API key "
                    "(--api-key-file FILE), or name the origins allowed");
            }
            continue;
        }
        if (!std::regex_match(origin, shape)) {
            throw std::invalid_argument(
                "--cors-origin takes an origin as a browser sends it, scheme://host[:port] "
                "(no path), or '*'; not '" +
                origin + "'");
        }
    }
}

bool host_allowed(const std::string& host_header, const std::string& local_ip, const OriginRules& rules) {
    std::string name = lower(host_header);
    const std::size_t bracket = name.rfind(']');
    const std::size_t colon = name.rfind(':');
    // A colon is the port's only when it follows the closing bracket: "[::1]:8080" has a port,
    // "[::1]" has none.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        if (name.substr(colon + 1) != std::to_string(rules.port)) return false;
        name = name.substr(0, colon);
    }
    if (name.find(':') != std::string::npos && name.front() != '[') return false;  // an IPv6 address needs brackets
    name = without_brackets(name);
    if (name.empty()) return false;
    for (const std::string& ours : {std::string("localhost"), std::string("127.0.0.1"), std::string("::1"),
                                    lower(without_brackets(rules.host)), lower(local_ip)}) {
        if (!ours.empty() && name == ours) return true;
    }
    return false;
}

bool origin_allowed(const std::string& origin, const std::string& host_header, const OriginRules& rules) {
    if (origin.empty()) return true;
    const std::string o = lower(origin);
    // A page on a rebinding name sends that name in both headers and would match here; only the
    // Host check stops it. An https origin never matches this line and has to be listed.
    if (o == "http://" + lower(host_header)) return true;  // a page of this server's own address
    for (const std::string& allowed : rules.cors_origins) {
        if (allowed == "*" || lower(allowed) == o) return true;
    }
    return false;
}

}  // namespace plumaris::server

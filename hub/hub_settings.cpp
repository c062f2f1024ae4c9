/*
 * Builds the hub settings from environment variables, with a default endpoint and a token file as
 * fallbacks. The endpoint and the token are stripped before they are tested, so a variable holding
 * only blanks counts as unset.
 */
#include "hub_settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace plumaris::hub {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string strip(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t start = s.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : s.substr(start);
}

fs::path token_file() {
    if (const auto path = env("HF_TOKEN_PATH"); !path.empty()) return path;
    if (const auto home = env("HF_HOME"); !home.empty()) return fs::path(home) / "token";
    fs::path cache = env("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored like an unset one, as the XDG base directory rules ask.
    if (cache.empty() || cache.is_relative()) cache = fs::path(env("HOME")) / ".cache";
    return cache / "huggingface" / "token";
}

}  // namespace

HubSettings HubSettings::from_environment() {
    HubSettings s;
    s.endpoint = strip(env("HF_ENDPOINT"));
    if (s.endpoint.empty()) s.endpoint = "https://huggingface.co";
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
    s.token = strip(env("HF_TOKEN"));
    if (s.token.empty()) {
        // A file that is absent or unreadable leaves the token empty, meaning none; only its first
        // line is read.
        std::ifstream in(token_file());
        std::string line;
        if (in && std::getline(in, line)) s.token = strip(line);
    }
    return s;
}

}  // namespace plumaris::hub

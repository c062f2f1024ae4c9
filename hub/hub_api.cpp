#include "hub_api.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "http_client.h"
#include "hub_error.h"
#include "sha256.h"

namespace plumaris::hub {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxRedirects = 10;

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// An ETag's value without quotes and weak marker.
std::string etag_value(std::string tag) {
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return tag;
}

bool is_sha256_hex(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

int64_t to_size(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return -1;
    }
}

std::string human_bytes(int64_t n) {
    char buf[32];
    if (n >= (int64_t(1) << 20)) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(n));
    }
    return buf;
}

}  // namespace

std::string encode_segment(const std::string& text) {
    std::string out;
    for (const char c : encode_path(text)) {
        if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

void check_repository_id(const std::string& repo) {
    const auto slash = repo.find('/');
    const auto part_ok = [](const std::string& part) {
        if (part.empty() || part.size() > 96 || part == "." || part == ".." || part.front() == '-' ||
            part.front() == '.') {
            return false;
        }
        for (unsigned char c : part) {
            if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
        }
        return true;
    };
    const bool ok = slash == std::string::npos
                        ? part_ok(repo)
                        : part_ok(repo.substr(0, slash)) && part_ok(repo.substr(slash + 1));
    if (!ok) {
        throw HubError("'" + repo + "' is not a repository id: give it as owner/name, for example "
                       "uer/gpt2-chinese-cluecorpussmall");
    }
}

HubApi::HubApi(HubSettings settings) : settings_(std::move(settings)), endpoint_origin_(origin_of(settings_.endpoint)) {
    if (endpoint_origin_.empty()) {
        throw HubError("The hub's address '" + settings_.endpoint +
                       "' is not an http or https URL: check HF_ENDPOINT");
    }
}

std::string HubApi::token_for(const std::string& url) const {
    return origin_of(url) == endpoint_origin_ ? settings_.token : std::string();
}

void HubApi::fail(const std::string& what, const std::string& repo, long status, const std::string& error_code) const {
    const std::string page = settings_.endpoint + "/" + repo;
    if (error_code == "GatedRepo" || status == 401 || status == 403) {
        if (settings_.token.empty()) {
            throw HubError("Repository " + repo + " is gated or private (the hub answered " + std::to_string(status) +
                           " for " + what + "): accept its conditions at " + page +
                           " while logged in, then set HF_TOKEN to an access token of yours and pull again");
        }
        throw HubError("Your token (HF_TOKEN or the hub's token file) gives no access to repository " + repo +
                       " (the hub answered " + std::to_string(status) + " for " + what +
                       "): accept its conditions at " + page + ", or use a token of an account that has access");
    }
    if (error_code == "RevisionNotFound") {
        throw HubError("Repository " + repo + " has no such revision (" + what + "): give a branch, tag or commit "
                       "it has with --revision");
    }
    if (error_code == "EntryNotFound") {
        throw HubError("Repository " + repo + " has no file " + what);
    }
    if (status == 404) {
        throw HubError("The hub at " + settings_.endpoint + " has no repository " + repo + " or no " + what +
                       " (a private repository looks the same without a token: set HF_TOKEN)");
    }
    throw HubError("The hub at " + settings_.endpoint + " answered " + std::to_string(status) + " for " + what +
                   " of " + repo + "; try again later");
}

RepoRevision HubApi::revision(const std::string& repo, const std::string& rev) const {
    check_repository_id(repo);
    HttpRequest request;
    request.url = settings_.endpoint + "/api/models/" + repo + "/revision/" + encode_segment(rev);
    request.bearer_token = token_for(request.url);
    request.stall_seconds = stall_seconds_;
    HttpResponse response = perform(request);
    for (int hops = 0; is_redirect(response.status) && hops < kMaxRedirects; ++hops) {  // a renamed repository
        request.url = resolve_location(request.url, response.header("location"));
        request.bearer_token = token_for(request.url);
        response = perform(request);
    }
    if (response.status != 200) fail("revision '" + rev + "'", repo, response.status, response.header("x-error-code"));
    RepoRevision out;
    try {
        const auto json = nlohmann::json::parse(response.body);
        out.commit = json.at("sha").get<std::string>();
        for (const auto& s : json.at("siblings")) out.files.push_back(s.at("rfilename").get<std::string>());
    } catch (const nlohmann::json::exception& e) {
        throw HubError("The hub's description of " + repo + " at '" + rev + "' (" + request.url +
                       ") is not what a model hub sends: " + e.what());
    }
    if (out.commit.empty() || out.commit.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw HubError("The hub named no valid commit for " + repo + " at '" + rev + "'");
    }
    return out;
}

RemoteFile HubApi::file(const std::string& repo, const std::string& commit, const std::string& name) const {
    RemoteFile out;
    out.name = name;
    HttpRequest request;
    request.head = true;
    request.stall_seconds = stall_seconds_;
    request.url = settings_.endpoint + "/" + repo + "/resolve/" + encode_segment(commit) + "/" + encode_path(name);
    for (int hops = 0;; ++hops) {
        request.bearer_token = token_for(request.url);
        const HttpResponse response = perform(request);
        if (out.sha256.empty()) {
            const auto linked = etag_value(response.header("x-linked-etag"));
            if (is_sha256_hex(linked)) out.sha256 = linked;
        }
        if (out.size < 0) out.size = to_size(response.header("x-linked-size"));
        if (is_redirect(response.status) && hops < kMaxRedirects) {
            const auto next = resolve_location(request.url, response.header("location"));
            // A redirect within the hub (a renamed repository) is asked again;
            // one to another host is where the bytes are.
            if (origin_of(next) != endpoint_origin_) {
                out.url = next;
                return out;
            }
            request.url = next;
            continue;
        }
        if (response.status != 200) fail(name, repo, response.status, response.header("x-error-code"));
        if (out.size < 0) out.size = to_size(response.header("content-length"));
        if (out.sha256.empty()) {
            const auto tag = etag_value(response.header("etag"));
            if (is_sha256_hex(tag)) out.sha256 = tag;
        }
        out.url = request.url;
        return out;
    }
}

std::string HubApi::download(const RemoteFile& file, const std::string& partial, const ByteProgress& progress) const {
    std::error_code ec;
    int64_t have = fs::exists(partial, ec) ? static_cast<int64_t>(fs::file_size(partial, ec)) : 0;
    if (file.size >= 0 && have > file.size) {
        fs::remove(partial, ec);
        have = 0;
    }
    if (!fs::exists(partial, ec)) std::ofstream(partial, std::ios::binary);
    std::string url = file.url;
    for (int hops = 0; file.size < 0 || have < file.size; ++hops) {
        std::ofstream out;
        int64_t received = 0;
        HttpRequest request;
        request.url = url;
        request.bearer_token = token_for(url);
        request.range_from = have;
        request.stall_seconds = stall_seconds_;
        request.on_body = [&](long status, const char* data, std::size_t size) {
            if (!out.is_open()) {
                // 206: the rest after what we have; 200: the whole file again.
                out.open(partial, std::ios::binary | (status == 206 ? std::ios::app : std::ios::trunc));
                if (!out) throw HubError("Cannot write " + partial);
                if (status != 206) have = 0;
            }
            out.write(data, static_cast<std::streamsize>(size));
            received += static_cast<int64_t>(size);
            return static_cast<bool>(out);
        };
        request.on_progress = [&](int64_t) { return !progress || progress(have + received, file.size); };
        HttpResponse response;
        try {
            response = perform(request);
        } catch (const DownloadStalled& e) {
            throw DownloadStalled(std::string(e.what()) + " while downloading " + file.name +
                                  ": pull again to resume where it stopped");
        } catch (const DownloadCancelled&) {
            throw;
        } catch (const HubError& e) {
            throw HubError("The download of " + file.name + " broke off after " + human_bytes(have + received) +
                           " (" + e.what() + "): pull again to resume where it stopped");
        }
        if (out.is_open()) {
            out.close();
            if (!out) throw HubError("Cannot write " + partial + " (is the disk full?)");
        }
        if (is_redirect(response.status) && hops < kMaxRedirects) {
            url = resolve_location(url, response.header("location"));
            continue;
        }
        if (response.status == 416 && file.size >= 0 && have == file.size) break;
        if (response.status == 416) {  // what we have does not fit: start over
            std::ofstream(partial, std::ios::binary | std::ios::trunc);
            have = 0;
            continue;
        }
        if (response.status != 200 && response.status != 206) {
            throw HubError("Downloading " + file.name + " from " + url + " failed: the server answered " +
                           std::to_string(response.status));
        }
        if (response.status == 200 && received == 0) std::ofstream(partial, std::ios::binary | std::ios::trunc);
        if (response.status == 200) have = 0;
        have += received;
        if (file.size < 0) break;
        if (have < file.size) {
            throw HubError("The download of " + file.name + " ended after " + human_bytes(have) + " of " +
                           human_bytes(file.size) + ": pull again to resume where it stopped");
        }
    }
    if (file.size >= 0 && static_cast<int64_t>(fs::file_size(partial, ec)) != file.size) {
        fs::remove(partial, ec);
        throw HubError("The download of " + file.name + " has a different size than the hub names (" +
                       human_bytes(file.size) + "): it was removed; pull again");
    }
    const std::string digest = sha256_of_file(partial);
    if (!file.sha256.empty() && digest != file.sha256) {
        fs::remove(partial, ec);
        throw HubError("The download of " + file.name + " is corrupted: its SHA-256 is " + digest + ", the hub names " +
                       file.sha256 + ". It was removed; pull again");
    }
    return digest;
}

}  // namespace plumaris::hub

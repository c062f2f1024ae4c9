/*
 * Plays the hub, its file storage and a cache in front of the hub on two loopback listeners, so
 * that tests can pull over real HTTP. Each listener has a thread that takes one connection at a
 * time, reads one request, logs it, answers and closes. The hub side either sends a large file
 * itself or lets hub_response build the answer, whose redirect normally names the storage side;
 * both ways of sending large files end in serve_bytes. Switches set by the tests choose which
 * misbehaviour is played. mutex_ guards the repositories, blobs and request log that the threads
 * and the test share.
 */
#include "test_hub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sha256.h"

namespace plumaris::testing {
namespace {

// The server gives up by itself after this long, should a test never end it.
constexpr auto kLifetime = std::chrono::minutes(5);

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a client that
        // has left into an ordinary error; without it SIGPIPE could end the whole test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

std::string status_line(int status) {
    switch (status) {
        case 200: return "HTTP/1.1 200 OK\r\n";
        case 206: return "HTTP/1.1 206 Partial Content\r\n";
        case 302: return "HTTP/1.1 302 Found\r\n";
        case 401: return "HTTP/1.1 401 Unauthorized\r\n";
        case 403: return "HTTP/1.1 403 Forbidden\r\n";
        case 404: return "HTTP/1.1 404 Not Found\r\n";
        default: return "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    }
}

std::string response(int status, const std::string& headers, const std::string& body, bool head) {
    return status_line(status) + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + (head ? std::string() : body);
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex_digest();
}

TestHubServer::TestHubServer() {
    // Both sockets listen before a thread starts, so endpoint() works as soon as the constructor
    // returns and redirects can name the storage port.
    open(hub_, false);
    open(storage_, true);
    hub_.thread = std::thread([this] { serve(hub_); });
    storage_.thread = std::thread([this] { serve(storage_); });
}

TestHubServer::~TestHubServer() {
    // Must come before the joins, or they could wait until kLifetime is over. The sockets are
    // closed after the joins because the threads poll them until they end.
    stop_ = true;
    hub_.thread.join();
    storage_.thread.join();
    ::close(hub_.fd);
    ::close(storage_.fd);
}

void TestHubServer::open(Listener& l, bool storage) {
    l.storage = storage;
    l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (l.fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the loopback address only
    // Port 0 lets the system choose a free port, so servers of tests running at once do not
    // collide; getsockname then tells which one it was.
    addr.sin_port = 0;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd, 16) != 0) {
        throw std::runtime_error("cannot listen on the loopback address");
    }
    socklen_t len = sizeof addr;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
}

std::string TestHubServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(hub_.port); }

void TestHubServer::add(const std::string& id, Repo repo) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, bytes] : repo.files) {
        // Large files are also kept by digest, which is the key in the redirect's /blobs/ path.
        // Adding an id again replaces the repository but leaves its earlier blobs in place.
        if (bytes.size() > kLargeFile) blobs_[sha256_hex(bytes)] = bytes;
    }
    repos_[id] = std::move(repo);
}

std::vector<TestHubServer::Request> TestHubServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int TestHubServer::storage_requests() const {
    int n = 0;
    // requests() takes mutex_ itself and returns a copy. It must not be called with the lock held,
    // as std::mutex is not recursive.
    for (const auto& r : requests()) n += r.storage ? 1 : 0;
    return n;
}

void TestHubServer::serve(Listener& l) {
    const auto end = std::chrono::steady_clock::now() + kLifetime;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
        pollfd p{l.fd, POLLIN, 0};
        // The wait is cut to 50 ms so that stop_ and the lifetime are looked at even when nobody
        // connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept(l.fd, nullptr, nullptr);
        if (client < 0) continue;
        handle(client, l.storage);
        ::close(client);
    }
}

void TestHubServer::handle(int client, bool storage) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    r.storage = storage;
    const auto first_end = head.find("\r\n");
    const std::string first = head.substr(0, first_end);
    // The path lies between the first and the last space: "GET /uer/tiny/resolve/main/config.json
    // HTTP/1.1" gives the method "GET" and the path "/uer/tiny/resolve/main/config.json".
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t at = first_end + 2; at < head.size();) {
        const auto eol = head.find("\r\n", at);
        if (eol == std::string::npos || eol == at) break;
        const std::string line = head.substr(at, eol - at);
        at = eol + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
        if (name == "authorization") r.authorization = value;
        if (name == "range") r.range = value;
    }
    {
        // The lock ends with this block, because direct_file, hub_response and storage_response
        // take it themselves. Logging comes before answering, so a request that is then met with
        // silence is still counted.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(r);
    }
    if (storage) {
        storage_response(client, r);
        return;
    }
    if (silent_ms > 0) {
        wait_ms(silent_ms);
        return;
    }
    if (endless_api && r.path.rfind("/api/", 0) == 0) {
        // Headers without a length, then a body that goes on until the client
        // leaves or the server stops.
        if (!send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"sha\":\"")) return;
        const std::string chunk(64 * 1024, 'a');
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < end && send_all(client, chunk)) {
        }
        return;
    }
    std::string large;
    if (direct_file(r, &large)) {
        serve_bytes(client, r, std::move(large));
        return;
    }
    send(client, hub_response(r, r.method));
}

bool TestHubServer::direct_file(const Request& r, std::string* bytes) {
    // False hands the request on to hub_response, which words the refusals and answers the HEADs.
    // Unknown or gated repositories and small files therefore get no answer from here.
    if (!direct_large || refuse_files || r.method != "GET" || r.path.rfind("/api/", 0) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = r.path.find("/resolve/");
    if (at == std::string::npos) return false;
    const auto repo = repos_.find(r.path.substr(1, at - 1));
    // 9 is the length of "/resolve/". For "/uer/tiny/resolve/main/model.safetensors" the id is
    // "uer/tiny" and `rest` is "main/model.safetensors". The name starts after the first slash of
    // `rest`, so a file in a subfolder keeps its own slashes.
    const std::string rest = r.path.substr(at + 9);
    const auto slash = rest.find('/');
    if (repo == repos_.end() || slash == std::string::npos || repo->second.gated) return false;
    const auto file = repo->second.files.find(rest.substr(slash + 1));
    if (file == repo->second.files.end() || file->second.size() <= kLargeFile) return false;
    *bytes = file->second;
    return true;
}

bool TestHubServer::send(int client, const std::string& bytes) {
    if (trickle_ms <= 0) return send_all(client, bytes);
    // One byte per wait: 200 bytes at 20 ms take four seconds or more. This slows the answers of
    // hub_response; serve_bytes does not send through here.
    for (char c : bytes) {
        if (stop_ || !send_all(client, &c, 1)) return false;
        wait_ms(trickle_ms);
    }
    return true;
}

void TestHubServer::wait_ms(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The order of the checks decides which refusal a client sees: an unknown repository first, then a
// gated one, refused files, an unknown revision and last a missing file. The whole answer is built
// under the lock, and the caller sends it after the lock is released.
std::string TestHubServer::hub_response(const Request& r, const std::string& method) {
    const bool head = method == "HEAD";
    std::lock_guard<std::mutex> lock(mutex_);
    const auto not_found = [this, head](const std::string& code) {
        if (bare_errors) return response(404, "", "", head);
        return response(404, "X-Error-Code: " + code + "\r\n", "{\"error\":\"" + code + "\"}", head);
    };
    // /api/models/{owner}/{name}/revision/{rev}, /api/models/{owner}/{name}/tree/{rev}
    // and /{owner}/{name}/resolve/{rev}/{file}
    std::string path = r.path;
    const bool api = path.rfind("/api/models/", 0) == 0;
    // The slash after "models" stays, so the id starts at index 1 in both kinds of path:
    // "/api/models/uer/tiny/tree/main" becomes "/uer/tiny/tree/main", with the id "uer/tiny" and
    // `rest` "main".
    if (api) path = path.substr(std::string("/api/models").size());
    const bool tree = api && path.find("/tree/") != std::string::npos;
    const std::string marker = tree ? "/tree/" : api ? "/revision/" : "/resolve/";
    const auto at = path.find(marker);
    if (at == std::string::npos) return not_found("EntryNotFound");
    const std::string id = path.substr(1, at - 1);
    std::string rest = path.substr(at + marker.size());
    const auto repo = repos_.find(id);
    // Has to come before the 401 below: a refusal text set by the test replaces the hub's own
    // answer for an unknown repository.
    if (repo == repos_.end() && !refusal_text.empty()) return response(403, "", refusal_text, head);
    if (repo == repos_.end()) {  // as the hub answers for a repository that is unknown or private
        return response(401, "X-Error-Code: RepoNotFound\r\n", "{\"error\":\"Repository not found\"}", head);
    }
    if (repo->second.gated && r.authorization != "Bearer good-token") {  // the hub's words in a header too
        return response(401,
                        "X-Error-Code: GatedRepo\r\nX-Error-Message: Access to model " + id +
                            " is restricted. You must have access to it and be authenticated to access it. Please "
                            "log in.\r\n",
                        "{\"error\":\"gated\"}", head);
    }
    if (refuse_files && !api) return response(403, "", refusal_text, head);
    const auto slash = rest.find('/');
    const std::string rev = api ? rest : rest.substr(0, slash);
    if (rev != "main" && rev != repo->second.commit) return not_found("RevisionNotFound");
    const std::string commit_header =
        "X-Repo-Commit: " + (other_commit && !api ? std::string(40, 'e') : repo->second.commit) + "\r\n";
    if (tree) {  // the top of the repository: sizes, blob ids, and LFS's SHA-256 for large files
        nlohmann::json json = nlohmann::json::array();
        for (const auto& [name, bytes] : repo->second.files) {
            const bool sized = !hide_sizes || bytes.size() <= kLargeFile;
            nlohmann::json entry = {{"type", "file"}, {"path", name}};
            if (sized) entry["size"] = bytes.size();
            if (bytes.size() > kLargeFile) {
                // For a large file git itself holds just this pointer text, so "oid" is the blob
                // id of the pointer and cannot be checked against the content. The content's
                // digest is the one under "lfs".
                const std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" +
                                            sha256_hex(bytes) + "\nsize " + std::to_string(bytes.size()) + "\n";
                entry["oid"] = git_blob_id(pointer);
                std::string sha = sha256_hex(bytes);
                if (tree_lies) sha[0] = sha[0] == '0' ? '1' : '0';
                entry["lfs"] = {{"oid", sha}, {"pointerSize", pointer.size()}};
                if (sized) entry["lfs"]["size"] = bytes.size();
            } else {
                entry["oid"] = git_blob_id(bytes);
            }
            json.push_back(entry);
        }
        return response(200, "Content-Type: application/json\r\n", json.dump(), head);
    }
    if (api) {
        nlohmann::json json = {{"id", id}, {"sha", repo->second.commit}, {"siblings", nlohmann::json::array()}};
        for (const auto& f : repo->second.files) json["siblings"].push_back({{"rfilename", f.first}});
        return response(200, "Content-Type: application/json\r\n" + commit_header, json.dump(), head);
    }
    const std::string name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const auto file = repo->second.files.find(name);
    if (file == repo->second.files.end()) return not_found("EntryNotFound");
    std::string bytes = file->second;
    // Must stay above the redirect branch, which would otherwise take these files. The size goes
    // out as Content-Length with no body after it.
    if (bytes.size() > kLargeFile && direct_large) {  // the HEAD of what direct_file serves, as the cache sends it
        const std::string etag = hide_etags ? std::string() : "ETag: \"" + sha256_hex(bytes) + "\"\r\n";
        return status_line(200) + "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n" + etag +
               commit_header + "X-Cache-Status: BYPASS\r\nX-Cache-Status: BYPASS\r\nContent-Length: " +
               std::to_string(bytes.size()) + "\r\nConnection: close\r\n\r\n";
    }
    if (bytes.size() > kLargeFile) {
        const std::string sha = sha256_hex(bytes);
        const std::string location = location_override.empty()
                                         ? "http://127.0.0.1:" + std::to_string(storage_.port) + "/blobs/" + sha
                                         : location_override;
        // The redirect's own Content-Length is 0, so the X-Linked headers carry the digest and
        // size of the file behind it.
        return response(302,
                        commit_header + (hide_etags ? std::string() : "X-Linked-Etag: \"" + sha + "\"\r\n") +
                            (hide_sizes ? std::string() : "X-Linked-Size: " + std::to_string(bytes.size()) + "\r\n") +
                            "Location: " + location + "\r\n",
                        "", head);
    }
    const std::string etag = hide_etags ? std::string() : "ETag: \"" + git_blob_id(bytes) + "\"\r\n";
    // Done after the ETag is computed, so the header still names the true bytes. One bit changes
    // and the length does not: "{}" would become "{|".
    if (corrupt_small && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x01;
    // A negative claimed_size switches this off. Just the HEAD gives the claimed length; a GET of
    // the same file goes on to state the real one.
    if (head && claimed_size >= 0) {
        return status_line(200) + commit_header + etag + "Content-Length: " + std::to_string(claimed_size.load()) +
               "\r\nConnection: close\r\n\r\n";
    }
    return response(200, commit_header + etag, bytes, head);
}

void TestHubServer::storage_response(int client, const Request& r) {
    std::string bytes;
    {
        // The blob is copied so that the lock is not held while a long body is sent, and a test
        // can read requests() meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto blob = blobs_.find(r.path.substr(std::string("/blobs/").size()));
        if (r.path.rfind("/blobs/", 0) != 0 || blob == blobs_.end()) {
            send_all(client, response(404, "", "no such blob", r.method == "HEAD"));
            return;
        }
        bytes = blob->second;
    }
    serve_bytes(client, r, std::move(bytes));
}

void TestHubServer::serve_bytes(int client, const Request& r, std::string bytes) {
    // `bytes` is this call's own copy, so the stored file stays as it was, and the digests
    // computed from it in hub_response no longer match what is sent.
    if (corrupt) bytes[bytes.size() / 3] ^= 0x5a;
    if (always_416) {
        send_all(client, response(416, "Content-Range: bytes */" + std::to_string(bytes.size()) + "\r\n", "", false));
        return;
    }
    std::size_t from = 0;
    if (wrong_range && !r.range.empty()) {  // a 206 of the whole file, whatever was asked
        send_all(client, status_line(206) + "Content-Range: bytes 0-" + std::to_string(bytes.size() - 1) + "/" +
                             std::to_string(bytes.size()) + "\r\nContent-Length: " + std::to_string(bytes.size()) +
                             "\r\nConnection: close\r\n\r\n" + bytes);
        return;
    }
    if (!r.range.empty() && !ignore_range && r.range.rfind("bytes=", 0) == 0) {
        // stoul stops at the "-", so "bytes=500-" gives 500, and an end given after it is not
        // looked at. A start equal to the file's size leaves no byte to send and gets the 416 too.
        from = std::stoul(r.range.substr(6));
        if (from >= bytes.size()) {
            send_all(client, response(416, "Content-Range: bytes */" + std::to_string(bytes.size()) + "\r\n", "",
                                      false));
            return;
        }
    }
    // The extra bytes count in Content-Length but not in Content-Range. For a file of 1000 bytes,
    // a start at 400 and 5 extra bytes, the headers say "bytes 400-999/1000" and a length of 605.
    const std::string body = bytes.substr(from) + std::string(static_cast<std::size_t>(extra_bytes.load()), 'x');
    std::string headers = from > 0 ? status_line(206) + "Content-Range: bytes " + std::to_string(from) + "-" +
                                         std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()) + "\r\n"
                                   : status_line(200);
    headers += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(client, headers)) return;
    const std::size_t half = body.size() / 2;
    // Each cut reply uses up one count. The length already sent is that of the whole body, so the
    // client can tell that 500 bytes of 1000 are too few.
    if (cuts > 0) {
        --cuts;
        send_all(client, body.data(), half);  // and the connection closes
        return;
    }
    if (stall_ms > 0) {  // the headers, then silence
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms.load());
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    send_all(client, body);
}

}  // namespace plumaris::testing

// A model hub of the tests' own on the loopback address: the repository API
// and the tree API, resolve addresses that send large files to a second port
// (the storage) or, as the model cache does, serve them directly, and
// the faults a real network has (cut connections, ignored ranges, corrupted
// bytes, stalls). Its threads stop with it, or by themselves after a while.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plumaris::testing {

class TestHubServer {
public:
    struct Repo {
        std::string commit;                        // 40 hex digits
        std::map<std::string, std::string> files;  // name -> bytes
        bool gated = false;                        // only the token "good-token" may read it
    };
    struct Request {
        bool storage = false;  // to the storage port
        std::string method, path, authorization, range;
    };

    TestHubServer();
    ~TestHubServer();
    TestHubServer(const TestHubServer&) = delete;
    TestHubServer& operator=(const TestHubServer&) = delete;

    std::string endpoint() const;  // http://127.0.0.1:<hub port>
    void add(const std::string& id, Repo repo);
    // Files larger than this are "large": served by the storage after a redirect.
    static constexpr std::size_t kLargeFile = 1024;

    // Faults, each for the storage's next transfers.
    std::atomic<int> cuts{0};               // this many transfers end halfway
    std::atomic<bool> ignore_range{false};  // answer a range request with the whole file
    std::atomic<bool> corrupt{false};       // flip a byte of every large file
    std::atomic<int> stall_ms{0};           // send no byte of the body for this long
    std::atomic<bool> always_416{false};    // answer every request with 416
    std::atomic<int> extra_bytes{0};        // stream this many bytes past the file's end
    std::atomic<bool> wrong_range{false};   // answer a range request with the bytes from 0 as a 206
    // Faults of the hub itself.
    std::atomic<bool> corrupt_small{false};  // flip a byte of every small file
    std::atomic<long long> claimed_size{-1};  // the size a HEAD of a small file names, when >= 0
    std::atomic<bool> hide_sizes{false};     // name no size for large files
    std::atomic<bool> endless_api{false};    // the repository API's answer never ends
    std::atomic<int> trickle_ms{0};          // send every answer one byte per this many ms
    std::atomic<int> silent_ms{0};           // accept, then send nothing for this long
    std::string location_override;           // the Location of large files, when set (before start of use)
    std::atomic<bool> hide_etags{false};     // HEAD names no digest (no ETag, no X-Linked-Etag)
    std::atomic<bool> tree_lies{false};      // the tree API names a wrong SHA-256 for large files
    std::atomic<bool> other_commit{false};   // resolve answers name another commit in X-Repo-Commit

    // How the model cache in front of the real hub answers, where the hub
    // itself answers otherwise (set before start of use):
    // large files served by the hub's own address, 200 with their SHA-256 as
    // ETag and no X-Linked-* headers, rather than a redirect to the storage;
    std::atomic<bool> direct_large{false};
    // a 404 without X-Error-Code and without a body for a missing file or
    // revision;
    std::atomic<bool> bare_errors{false};
    // 403 with this text as a plain body (no X-Error-Code, no Content-Type)
    // for every repository it does not hold, rather than 401 RepoNotFound.
    std::string refusal_text;
    // 403 with `refusal_text` for the files of every repository, whose
    // revision it still describes.
    std::atomic<bool> refuse_files{false};

    std::vector<Request> requests() const;
    int storage_requests() const;

private:
    struct Listener {
        int fd = -1;
        int port = 0;
        bool storage = false;
        std::thread thread;
    };
    void open(Listener& l, bool storage);
    void serve(Listener& l);
    void handle(int client, bool storage);
    std::string hub_response(const Request& r, const std::string& head_only);
    void storage_response(int client, const Request& r);
    // `bytes` as the storage serves a file: ranges and the storage's faults.
    void serve_bytes(int client, const Request& r, std::string bytes);
    // The bytes of the large file a resolve GET names, when direct_large serves it.
    bool direct_file(const Request& r, std::string* bytes);
    bool send(int client, const std::string& bytes);  // as the trickle fault says
    void wait_ms(int ms);

    Listener hub_, storage_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Repo> repos_;
    std::map<std::string, std::string> blobs_;  // sha256 -> bytes
    std::vector<Request> requests_;
};

std::string sha256_hex(const std::string& bytes);

}  // namespace plumaris::testing

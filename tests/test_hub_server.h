// A model hub of the tests' own on the loopback address: the repository API,
// resolve addresses that send large files to a second port (the storage), and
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

    Listener hub_, storage_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Repo> repos_;
    std::map<std::string, std::string> blobs_;  // sha256 -> bytes
    std::vector<Request> requests_;
};

std::string sha256_hex(const std::string& bytes);

}  // namespace plumaris::testing

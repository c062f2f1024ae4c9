// The server's connections: one thread accepts them and reads every
// request whole (its head and body, within limits and a deadline) before
// anything answers it, so a slow or idle client costs a socket and a
// buffer, never a thread. A full request then goes to the HTTP library's
// routing: on a worker thread when it may wait (a completion), else on the
// connection thread at once (/health, /v1/models, errors), so those are
// answered however busy the workers are. Requests that follow one another
// on a connection (pipelined or kept alive) are read in order. When the
// connections are at their bound, a new one closes the one that has waited
// longest without a request under way; when every connection has one under
// way, the new one is answered 503 and closed.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "request_head.h"

namespace plumaris::server {

struct ConnectionLimits {
    int max_connections = 256;  // open at once
    int workers = 44;           // threads for the requests that may wait
    HeadLimits head;            // a request head's size and fields, and the body it may announce
    int request_seconds = 10;   // from a request's first byte, its head and body arrive within this
    int idle_seconds = 5;       // a connection with no request closes after this
    int write_seconds = 30;     // a reader that takes nothing for this long is dropped
    int max_requests = 100;     // requests on one connection
};

class HttpConnections : public httplib::Server {
public:
    explicit HttpConnections(ConnectionLimits limits);
    ~HttpConnections() override;

    // Whether a request takes a worker thread (it may wait on the decoder);
    // the others are answered by the connection thread at once.
    std::function<bool(const RequestHead&)> takes_worker;
    // A line for each answer given before routing (a head over the limits,
    // a deadline passed, no room): the status and its reason.
    std::function<void(const std::string&)> log;

    // Serves the address bound (bind_to_port) until stop_serving().
    void serve_connections();
    // Stops accepting and reading; streams under way end at their next
    // write, and serve_connections() returns once the workers are done.
    void stop_serving();

    // On a worker thread answering a request: whether its client has closed
    // the connection (false elsewhere).
    static bool client_gone();

    struct Connection;

private:
    struct Job;
    enum class Next { Wait, Dispatched, Close };

    void admit(int fd);
    // Reads and answers what the connection has received; a request for a
    // worker takes the connection with it (Dispatched).
    Next advance(std::unique_ptr<Connection>& c);
    void answer_directly(Connection& c, int status, const std::string& code, const std::string& message,
                         bool keep_open = false);
    void work();

    const ConnectionLimits limits_;
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1};  // a pipe that ends the connection thread's wait

    std::vector<std::unique_ptr<Connection>> open_;  // the connection thread's own

    std::mutex mutex_;
    std::condition_variable jobs_ready_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::vector<std::unique_ptr<Connection>> returned_;  // kept alive after a worker's answer
    int busy_workers_ = 0;  // workers answering a request (counted from the start, so none are missed)
    int dispatched_ = 0;    // connections a worker holds
    std::vector<std::thread> workers_;
};

}  // namespace plumaris::server

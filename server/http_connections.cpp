/*
 * Serves HTTP connections with one poll() loop and a fixed set of workers, and gives the HTTP
 * library a request once it has arrived whole. serve_connections() polls the sockets in open_, and
 * advance() cuts requests out of the received bytes, then answers into `out` or hands the
 * connection to work() as a Job. Workers give connections back through returned_ and wake the loop
 * with a byte in a pipe. mutex_ guards jobs_, returned_ and the two counters; open_ belongs to the
 * loop's thread and is used without it. The listening socket must be bound before
 * serve_connections() is called.
 */
#include "http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "api_error.h"

namespace plumaris::server {

using Clock = std::chrono::steady_clock;

// There is no destructor that closes `fd`: whoever drops a Connection must close its socket first.
// The object stays at one heap address while its owner changes, so references to it outlive a move
// of the unique_ptr.
struct HttpConnections::Connection {
    int fd = -1;
    std::string in;                 // received, not yet read as a request
    std::string out;                // answers given on the connection thread, not yet sent
    Clock::time_point since;        // accepted, went idle, or its request's first byte came
    Clock::time_point deadline;     // of what it waits for
    bool reading = false;           // a request's first byte has come
    bool continued = false;         // "100 Continue" was sent for it
    bool close_after_out = false;   // no more requests: close once `out` is sent
    bool lingering = false;         // sent its last answer; what still comes is dropped until EOF
    std::size_t linger_budget = 0;  // bytes it may still drop before it is closed
    int requests = 0;
    std::string remote_ip, local_ip;
    int remote_port = 0, local_port = 0;
};

// Owns the connection while it is queued or being answered, so the connection thread neither polls
// it nor reads its later requests until the worker has given it back.
struct HttpConnections::Job {
    std::unique_ptr<Connection> connection;
    std::string request;
    bool last = false;
};

namespace {

thread_local int answering_fd = -1;  // the socket of the request a worker answers

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// For a family other than these two, `ip` becomes empty and `port` keeps the value it had.
void address_of(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
    // The prefix is 7 characters long, so substr(7) leaves the dotted form alone; the test for a
    // dot leaves any IPv6 address without a dotted part as it is.
    if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip = ip.substr(7);  // IPv4 over IPv6
}

const char* reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string error_answer(int status, const std::string& code, const std::string& message, bool keep_open) {
    const std::string body =
        error_body_text(ApiError(status, status == 503 ? "server_error" : "invalid_request_error", "", code, message));
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n";
    if (status == 503) answer += "Retry-After: 1\r\n";
    // With keep_open the empty line alone ends the head; without it the Connection field comes
    // first. The body has its length stated in bytes, so the client can find the next answer on a
    // kept connection.
    answer += keep_open ? "\r\n" : "Connection: close\r\n\r\n";
    return answer + body;
}

// Looks without waiting (timeout 0). A client that has only shut down its sending side also counts
// as gone, through POLLRDHUP.
bool peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// One request for the HTTP library to read (already whole), and where its
// answer goes: into the connection's buffer on the connection thread, to
// the socket on a worker.
class RequestStream : public httplib::Stream {
public:
    RequestStream(int fd, std::string request, bool to_socket, int write_seconds, std::string* out,
                  const std::string& remote_ip, int remote_port, const std::string& local_ip, int local_port)
        : fd_(fd),
          request_(std::move(request)),
          to_socket_(to_socket),
          write_ms_(write_seconds * 1000),
          out_(out),
          remote_ip_(remote_ip),
          local_ip_(local_ip),
          remote_port_(remote_port),
          local_port_(local_port) {}

    bool is_readable() const override { return read_ < request_.size(); }
    bool is_writable() const override {
        // The connection thread appends to a buffer in memory, so it never has to wait for the
        // client here.
        if (!to_socket_) return true;
        pollfd p{fd_, POLLOUT | POLLRDHUP, 0};
        if (::poll(&p, 1, write_ms_) <= 0) return false;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 && (p.revents & POLLOUT) != 0;
    }
    ssize_t read(char* ptr, size_t size) override {
        // At the end of the request n is 0, which the library takes as the end of the stream; it
        // never waits for more bytes, nor sees those of a following request.
        const std::size_t n = std::min(size, request_.size() - read_);
        std::copy_n(request_.data() + read_, n, ptr);
        read_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!to_socket_) {
            out_->append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        for (;;) {
            // The socket is non-blocking, so a full send buffer shows as EAGAIN and is waited for
            // below, at most write_ms_ each time. A partial count is returned as it is. Without
            // MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
            // ends the process.
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, write_ms_) <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = remote_ip_;
        port = remote_port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = local_ip_;
        port = local_port_;
    }
    // The library only compares it with FD_SETSIZE, for select(), which this stream does not use.
    socket_t socket() const override { return 0; }

private:
    const int fd_;
    const std::string request_;
    std::size_t read_ = 0;
    const bool to_socket_;
    const int write_ms_;
    std::string* out_;
    const std::string remote_ip_, local_ip_;
    const int remote_port_, local_port_;
};

}  // namespace

HttpConnections::HttpConnections(ConnectionLimits limits) : limits_(limits) {
    if (::pipe(wake_) != 0) throw std::runtime_error("Cannot make the server's wake-up pipe");
    // Both ends are non-blocking: the loop drains the pipe until read() fails, and a writer must
    // not block on a full pipe. A byte lost to a full pipe does no harm, since the pipe is then
    // readable anyway and wakes the loop.
    set_nonblocking(wake_[0]);
    set_nonblocking(wake_[1]);
    set_keep_alive_max_count(static_cast<std::size_t>(limits_.max_requests));
    set_keep_alive_timeout(limits_.idle_seconds);
}

// open_ and returned_ are read here without the mutex, so serve_connections() must have returned
// by now. It empties both lists itself when it runs to its end.
HttpConnections::~HttpConnections() {
    stop_serving();
    for (auto& c : open_) ::close(c->fd);
    for (auto& c : returned_) ::close(c->fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Meant to be called from within a request's handler: the socket is found through the thread-local
// answering_fd. On a thread that is not answering as a worker, the connection thread included, the
// result is false.
bool HttpConnections::client_gone() { return answering_fd >= 0 && peer_gone(answering_fd); }

void HttpConnections::stop_serving() {
    // The exchange lets one caller through; later calls, such as the destructor's, return at once.
    if (stopping_.exchange(true)) return;
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);  // streams end at their next write
    if (sock != INVALID_SOCKET) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
    const char byte = 0;
    // Wakes the loop out of poll(), which could otherwise sleep until the next deadline before it
    // saw stopping_.
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    jobs_ready_.notify_all();
}

void HttpConnections::answer_directly(Connection& c, int status, const std::string& code, const std::string& message,
                                      bool keep_open) {
    c.out += error_answer(status, code, message, keep_open);
    if (!keep_open) {
        // A closing answer also discards whatever was received, so advance() reads no further
        // request from this connection. Clearing `reading` matters for the deadline: if it passes
        // again, the loop closes the connection instead of adding a second 408.
        c.close_after_out = true;
        c.reading = false;
        c.in.clear();
        c.deadline = Clock::now() + std::chrono::seconds(limits_.write_seconds);  // to be read
    }
    if (log) log("- - " + std::to_string(status) + " " + code);
}

void HttpConnections::admit(int fd) {
    set_nonblocking(fd);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int dispatched = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // dispatched_ covers queued jobs and those being answered, returned_ those on their way
        // back. With 60 connections open, 38 dispatched and 2 returned, a limit of 100 is reached
        // and the next one needs room made.
        dispatched = dispatched_ + static_cast<int>(returned_.size());
    }
    if (static_cast<int>(open_.size()) + dispatched >= limits_.max_connections) {
        // Room is made by the connection that has waited longest without a request under way.
        const auto oldest = std::min_element(open_.begin(), open_.end(),
                                             [](const auto& a, const auto& b) { return a->since < b->since; });
        // open_ is empty, so every connection counted is with a worker or just back from one, and
        // none can be closed from here. The newcomer gets one attempt at a 503, sent without
        // waiting because this thread serves all the others.
        if (oldest == open_.end()) {
            const std::string answer = error_answer(
                503, "overloaded", "The server has no room for another connection; try again shortly", false);
            [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            if (log) log("- - 503 no_room");
            return;
        }
        ::close((*oldest)->fd);
        open_.erase(oldest);
        if (log) log("- - closed the connection waiting longest, for a new one");
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->since = Clock::now();
    c->deadline = c->since + std::chrono::seconds(limits_.idle_seconds);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        address_of(address, c->remote_ip, c->remote_port);
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        address_of(address, c->local_ip, c->local_port);
    open_.push_back(std::move(c));
}

// Takes as many requests from `in` as it can and returns Wait or Dispatched. After Dispatched,
// `owned` is null and the connection belongs to a worker, so the caller must not touch it again.
HttpConnections::Next HttpConnections::advance(std::unique_ptr<Connection>& owned) {
    Connection& c = *owned;
    const auto now = Clock::now();
    // A waiting answer stops the loop, so requests sent back to back are answered in order, and a
    // client that does not read its answers gets no more of them made. The loop in
    // serve_connections() calls again once `out` is sent.
    while (c.out.empty() && !c.close_after_out) {
        std::size_t blank = 0;  // empty lines before a request are allowed and skipped
        while (blank < c.in.size() && (c.in[blank] == '\r' || c.in[blank] == '\n')) ++blank;
        c.in.erase(0, blank);
        if (c.in.empty()) return Next::Wait;
        if (!c.reading) {
            // The time for the whole request starts at its first byte that is not a line break,
            // and later bytes do not extend it, so a request that trickles in still ends at
            // request_seconds.
            c.reading = true;
            c.since = now;
            c.deadline = now + std::chrono::seconds(limits_.request_seconds);
        }
        std::optional<RequestHead> head;
        try {
            head = read_request_head(c.in, limits_.head);
        } catch (const ApiError& e) {
            answer_directly(c, e.status, e.code, e.what());
            return Next::Wait;
        }
        if (!head) return Next::Wait;
        // With a head of 80 bytes, a body of 20 and 130 bytes received, `whole` is 100: the
        // request is cut off the front and the other 30 bytes stay in `in` as the start of the
        // next one.
        const std::size_t whole = head->size + head->content_length;
        if (c.in.size() < whole) {
            const auto expect = head->field("Expect");
            // Sent once per request, since advance() comes here again each time more of the body
            // arrives. The body is not read while this line waits in `out`.
            if (expect && strcasecmp(expect->c_str(), "100-continue") == 0 && !c.continued) {
                c.out += "HTTP/1.1 100 Continue\r\n\r\n";
                c.continued = true;
            }
            return Next::Wait;
        }
        std::string request = head->replayed() + c.in.substr(head->size, head->content_length);
        c.in.erase(0, whole);
        c.reading = false;
        c.continued = false;
        c.since = now;
        c.deadline = now + std::chrono::seconds(limits_.idle_seconds);
        // With max_requests at 100, the hundredth request is answered as the last one and the
        // connection closes after it.
        const bool last = ++c.requests >= limits_.max_requests;
        if (takes_worker && takes_worker(*head)) {
            std::unique_lock<std::mutex> lock(mutex_);
            // A job is queued only when an idle worker is there for it. With 4 workers, 3 busy and
            // 1 job queued, 3 + 1 < 4 fails and the client gets a 503 at once instead of waiting
            // in a line.
            if (busy_workers_ + static_cast<int>(jobs_.size()) < limits_.workers) {
                auto job = std::make_unique<Job>();
                job->request = std::move(request);
                job->last = last;
                // `c` still refers to the same object, but once the mutex is released a worker may
                // be using it, so nothing after this block may touch it on this path.
                job->connection = std::move(owned);
                jobs_.push_back(std::move(job));
                ++dispatched_;
                jobs_ready_.notify_one();
                return Next::Dispatched;
            }
            // `owned` was not moved on this path, so the connection is still this thread's. The
            // mutex is released first because writing the answer and the log needs none of what it
            // guards.
            lock.unlock();
            answer_directly(c, 503, "overloaded", "Every worker is answering a request; try again shortly", !last);
            continue;
        }
        // This runs the handler on the connection thread, and every other connection waits until
        // it returns. Requests that take long should therefore be those takes_worker accepts.
        RequestStream stream(c.fd, std::move(request), false, limits_.write_seconds, &c.out, c.remote_ip, c.remote_port,
                             c.local_ip, c.local_port);
        bool closed = false;
        bool written = false;
        try {
            written = process_request(stream, last, closed, nullptr);
        } catch (const std::exception& e) {
            if (log) log("- - closed a connection whose answer failed: " + public_message(e));
        }
        // Whatever part of the answer reached `out` is still sent before the connection closes.
        if (!written || closed || last) c.close_after_out = true;
    }
    return Next::Wait;
}

void HttpConnections::work() {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            jobs_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Leaves even when jobs are queued; serve_connections() closes their sockets after
            // joining the workers.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_workers_;
        }
        Connection& c = *job->connection;
        RequestStream stream(c.fd, std::move(job->request), true, limits_.write_seconds, nullptr, c.remote_ip,
                             c.remote_port, c.local_ip, c.local_port);
        bool closed = false;
        bool written = false;
        // Set before the handler runs, so that client_gone() looks at this request's socket, and
        // reset afterwards, before the socket is closed and its number can be given to another
        // connection.
        answering_fd = c.fd;
        try {
            written = process_request(stream, job->last, closed, nullptr);
        } catch (const std::exception& e) {
            // Thrown while the answer was being written (a stream's provider):
            // the answer cannot be finished, so the connection closes.
            if (log) log("- - closed a connection whose answer failed: " + public_message(e));
        }
        answering_fd = -1;
        const bool keep = written && !closed && !job->last && !stopping_;
        // The counters drop and the connection enters returned_ under one lock, so admit() never
        // counts it twice or misses it in between.
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_workers_;
        --dispatched_;
        if (!keep) {
            ::close(c.fd);
            continue;
        }
        c.since = Clock::now();
        c.deadline = c.since + std::chrono::seconds(limits_.idle_seconds);
        returned_.push_back(std::move(job->connection));
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
}

void HttpConnections::serve_connections() {
    const socket_t listening = svr_sock_;
    if (listening == INVALID_SOCKET || stopping_) return;
    ::listen(listening, SOMAXCONN);  // the library listens with a backlog of 5
    set_nonblocking(listening);
    for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { work(); });
    // The loop stops reading a connection that holds this much. It must be at least one head and
    // body of the largest size, or a large request could never become whole.
    const std::size_t in_cap = limits_.head.max_bytes + limits_.head.max_body;
    std::vector<pollfd> polled;
    char buffer[16384];
    while (!stopping_) {
        // Back from a worker: what the client sent meanwhile is read at once.
        std::vector<std::unique_ptr<Connection>> back;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            back.swap(returned_);
        }
        for (auto& c : back) {
            // These connections were not polled while a worker had them. A following request may
            // already be complete in `in`, and poll() would not report bytes that were received
            // earlier.
            if (advance(c) != Next::Dispatched) open_.push_back(std::move(c));
        }
        const auto now = Clock::now();
        auto wake_at = now + std::chrono::seconds(limits_.idle_seconds);
        polled.assign({{wake_[0], POLLIN, 0}, {listening, POLLIN, 0}});
        for (const auto& c : open_) {
            // With no events asked for, poll() still reports errors and hang-ups, so a connection
            // whose buffer is full is still noticed when it breaks.
            short events = 0;
            if (c->lingering || (c->out.empty() && c->in.size() < in_cap)) events |= POLLIN;
            if (!c->out.empty()) events |= POLLOUT;
            polled.push_back({c->fd, events, 0});
            wake_at = std::min(wake_at, c->deadline);
        }
        // The cast rounds down, so 1 is added: with 0.4 ms left, poll() waits 1 ms instead of 0
        // and the loop does not spin until the deadline. A deadline already past gives 0 through
        // the max below.
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
        if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait_ms, 0))) < 0 && errno != EINTR)
            break;
        if (stopping_) break;
        if (polled[0].revents) {
            while (::read(wake_[0], buffer, sizeof buffer) > 0) {
            }
        }
        // Each connection's turn; those that end or go to a worker leave the list.
        std::vector<std::unique_ptr<Connection>> staying;
        const auto after = Clock::now();
        for (std::size_t i = 0; i < open_.size(); ++i) {
            std::unique_ptr<Connection>& c = open_[i];
            // Entries 0 and 1 are the pipe and the listening socket, so open_[i] matches polled[i
            // + 2]. This holds because open_ is not changed between filling `polled` and the end
            // of this loop; admit(), which may erase from it, runs afterwards.
            const short revents = polled[i + 2].revents;
            bool gone = (revents & (POLLERR | POLLNVAL)) != 0;
            if (!gone && (revents & POLLOUT) && !c->out.empty()) {
                const ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
                if (n > 0) c->out.erase(0, static_cast<std::size_t>(n));
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) gone = true;
            }
            if (!gone && (revents & (POLLIN | POLLHUP))) {
                const ssize_t n = ::recv(c->fd, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    gone = true;
                } else if (n > 0 && !c->lingering) {
                    c->in.append(buffer, static_cast<std::size_t>(n));
                } else if (n > 0) {
                    const auto dropped = static_cast<std::size_t>(n);
                    // With a budget of 2100 bytes, 1500 dropped leave 600, and 700 more then close
                    // the connection. The min below keeps the unsigned budget from wrapping
                    // around.
                    gone = dropped > c->linger_budget;  // a head that never ends is not read forever
                    c->linger_budget -= std::min(dropped, c->linger_budget);
                }
            }
            if (!gone && after >= c->deadline) {
                if (c->reading) {
                    answer_directly(*c, 408, "request_timeout",
                                    "The request did not arrive whole within " +
                                        std::to_string(limits_.request_seconds) + " seconds");
                } else {
                    gone = true;  // idle, or its last answer unread or lingering too long
                }
            }
            // Also called when nothing was received this turn: sending the rest of `out` may have
            // freed the connection for a request already waiting in `in`.
            if (!gone && !c->lingering) {
                if (advance(c) == Next::Dispatched) continue;
                if (c->close_after_out && c->out.empty()) {
                    // The last answer is out: what the client still sends is read and
                    // dropped, so that closing does not reset the connection before
                    // the client has read the answer.
                    ::shutdown(c->fd, SHUT_WR);
                    c->lingering = true;
                    c->linger_budget = 2 * limits_.head.max_body + limits_.head.max_bytes;
                    c->deadline = after + std::chrono::seconds(limits_.request_seconds);
                }
            }
            if (gone) {
                ::close(c->fd);
                continue;
            }
            staying.push_back(std::move(c));
        }
        open_ = std::move(staying);
        if (polled[1].revents & POLLIN) {
            // The listening socket is non-blocking, so this takes every connection waiting and
            // ends when accept() fails.
            for (;;) {
                const int fd = ::accept(listening, nullptr, nullptr);
                if (fd < 0) break;
                admit(fd);
            }
        }
    }
    {
        // stop_serving() sets the flag without the mutex, so a worker that has just tested it
        // could miss that notification and sleep on. Setting it again under the mutex and
        // notifying once more reaches such a worker, and join() below can return.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    jobs_ready_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    // After the joins no worker is left, so the three lists can be emptied without the mutex.
    // Queued requests are dropped unanswered.
    for (auto& job : jobs_) ::close(job->connection->fd);
    jobs_.clear();
    for (auto& c : open_) ::close(c->fd);
    open_.clear();
    for (auto& c : returned_) ::close(c->fd);
    returned_.clear();
}

}  // namespace plumaris::server

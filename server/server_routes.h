// What the server's route handlers share (private to the server's files):
// the model served and its scheduler, each request's log record, the API
// key's digest, and the stopping flag and open streams that stop() waits on.
// The completion route is completion_route.cpp's; the others are set up in
// completion_server.cpp.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "completion_request.h"
#include "completion_server.h"
#include "decode_scheduler.h"

namespace plumaris::server {

using Clock = std::chrono::steady_clock;

// A JSON answer as text; bytes that are not UTF-8 are replaced, not thrown on.
inline std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a request leaves for its log line.
struct RequestStats {
    Clock::time_point start = Clock::now();
    std::atomic<int> tokens{0};
};

struct CompletionServer::Routes {
    std::mutex mutex;
    std::shared_ptr<const ServedModel> served;  // null while loading
    std::unique_ptr<DecodeScheduler> scheduler;
    std::map<const httplib::Request*, std::shared_ptr<RequestStats>> stats;
    const ServerOptions& options;
    std::string key_digest;  // SHA-256 of the API key in hex; empty when none is asked for
    std::atomic<bool> stopping{false};
    std::atomic<int> open_streams{0};  // streams that have not yet sent their end

    explicit Routes(const ServerOptions& o);

    std::shared_ptr<const ServedModel> model();
    // The request's log record, made when it arrives.
    std::shared_ptr<RequestStats> stats_of(const httplib::Request& req);
    std::shared_ptr<RequestStats> take_stats(const httplib::Request& req);

    // The key is compared as a digest in constant time, so neither its
    // bytes nor its length can be timed.
    bool authorised(const httplib::Request& req) const;

    void completions(const httplib::Request& req, httplib::Response& res);
    void stream(const httplib::Request& req, httplib::Response& res, const std::shared_ptr<const ServedModel>& m,
                const CompletionRequest& request, std::shared_ptr<DecodeJob> job, bool shown_prompt);
};

}  // namespace plumaris::server

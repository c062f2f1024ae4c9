/*
 * Puts an HTTP server in front of a decoder: the constructor checks the options and installs the
 * handlers, set_model() supplies a model with its scheduler, and serve() runs until stop(). A
 * request passes the Host, Origin and key checks before its route runs; the post-routing handler
 * and the logger then see the answer. Handlers on different threads share one Routes object, whose
 * mutex guards the served model, the scheduler and the statistics of requests. bind() must come
 * before serve(), since the Host and Origin rules read the port it stores.
 */
#include "completion_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>

#include "api_error.h"
#include "completion_request.h"
#include "compute_threads.h"
#include "decode_scheduler.h"
#include "http_connections.h"
#include "request_origin.h"
#include "gpt2_model.h"
#include "loopback_host.h"
#include "printable.h"
#include "server_routes.h"
#include "sha256.h"
#include "tokenizer.h"

namespace plumaris::server {
namespace {

using nlohmann::json;

// A hex digest has the same length for every input, which lets authorised() compare two of them
// over one length, however long the key sent is.
std::string sha256_hex(const std::string& text) {
    Sha256 digest;
    digest.update(text.data(), text.size());
    return digest.hex_digest();
}

void answer_error(httplib::Response& res, const ApiError& e) {
    res.status = e.status;
    res.set_content(error_body_text(e), "application/json");
}

// With the default 4 slots and 32 waiting places this gives 4 + 32 + 8 = 44 workers, so 36
// accepted requests leave 8 workers over.
ConnectionLimits limits_of(const ServerOptions& o) {
    ConnectionLimits limits;
    limits.max_connections = o.max_connections;
    // Enough workers for every slot, every waiting request and a few more
    // to refuse completions with 503 meanwhile.
    limits.workers = o.slots + o.queue + 8;
    limits.head.max_bytes = o.max_header_bytes;
    limits.head.max_fields = o.max_headers;
    limits.head.max_body = o.max_body;
    limits.request_seconds = o.request_seconds;
    limits.idle_seconds = o.idle_seconds;
    return limits;
}

}  // namespace

// Without a key, key_digest stays empty, and authorised() takes that as no key being required.
CompletionServer::Routes::Routes(const ServerOptions& o) : options(o) {
    if (!o.api_key.empty()) key_digest = sha256_hex(o.api_key);
}

// The pointer is copied under the lock, so a handler keeps its model alive to the end of its
// answer even if set_model() replaces it meanwhile. It is null until the first set_model().
std::shared_ptr<const ServedModel> CompletionServer::Routes::model() {
    std::lock_guard<std::mutex> lock(mutex);
    return served;
}

// Entries are keyed by the address of the request object, which stays the same while the request
// is handled. The first call makes the entry and later ones return it, so the stages of one
// request share their figures.
std::shared_ptr<RequestStats> CompletionServer::Routes::stats_of(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& s = stats[&req];
    if (!s) s = std::make_shared<RequestStats>();
    return s;
}

// Finding and erasing happen under one lock, and a later request object at the same address then
// starts with a fresh entry. A request without an entry gives null, which the logger prints as
// zeros.
std::shared_ptr<RequestStats> CompletionServer::Routes::take_stats(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = stats.find(&req);
    if (it == stats.end()) return nullptr;
    auto s = it->second;
    stats.erase(it);
    return s;
}

// The scheme must be exactly "Bearer" and one space, in that case; whatever follows, further
// spaces included, is taken as the key. A missing or shorter header fails the prefix comparison,
// so substr() is reached only when its start is within the text.
bool CompletionServer::Routes::authorised(const httplib::Request& req) const {
    if (key_digest.empty()) return true;
    const std::string header = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    if (header.compare(0, bearer.size(), bearer) != 0) return false;
    const std::string digest = sha256_hex(header.substr(bearer.size()));
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so the time of an
    // answer does not tell how much of the digest matched.
    return CRYPTO_memcmp(digest.data(), key_digest.data(), digest.size()) == 0;
}

// Every option is checked before http_ is made. The destructor does not run after a throw from
// here, so stop() can count on http_ being set. The handlers below capture this, so they must not
// run once the object is gone.
CompletionServer::CompletionServer(ServerOptions options, std::function<void(const std::string&)> log)
    : options_(std::move(options)), log_(std::move(log)), routes_(std::make_unique<Routes>(options_)) {
    if (options_.slots < 1) throw std::invalid_argument("--slots must be at least 1");
    if (options_.queue < 0) throw std::invalid_argument("The queue cannot be negative");
    if (options_.prompt_positions < 1) throw std::invalid_argument("--prompt-positions must be at least 1");
    if (options_.max_connections < 1) throw std::invalid_argument("--max-connections must be at least 1");
    // Checked here rather than in bind(), so that a refused address is never opened.
    if (!is_loopback_host(options_.host) && options_.api_key.empty()) {
        throw std::invalid_argument("Refusing to listen on " + options_.host +
                                    " without an API key: anyone who can reach that address could use the server. "
                                    "Give --api-key-file FILE (or --api-key KEY), or listen on 127.0.0.1");
    }
    check_cors_origins(options_.cors_origins, !options_.api_key.empty());
    http_ = std::make_unique<HttpConnections>(limits_of(options_));
    HttpConnections& http = *http_;
    // The connection layer learns from the request's head, before any route is chosen, whether it
    // needs a worker. Completions and tokenizing are both POST; the GET and OPTIONS handlers below
    // do no decoding.
    http.takes_worker = [](const RequestHead& head) { return head.method == "POST"; };
    http.log = [this](const std::string& line) {
        if (log_) log_(line);
    };
    http.set_payload_max_length(options_.max_body);

    // Host first (DNS rebinding), then Origin (pages elsewhere), then the
    // preflight, which browsers send without the key, then the key.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        routes_->stats_of(req);  // the clock of its log line starts
        // The rules are built for each request because port_ is set by bind(), after this handler
        // is installed; with port 0 the number is not known any earlier.
        const OriginRules rules{options_.host, port_, options_.cors_origins};
        const std::string host = req.get_header_value("Host");
        if (!host_allowed(host, req.local_addr, rules)) {
            // The Host text comes from the client, so it is cut to 100 characters and made
            // printable before it is quoted back.
            answer_error(res, ApiError(403, "invalid_request_error", "", "host_not_allowed",
                                       "This server answers requests for its own address (127.0.0.1, localhost or " +
                                           options_.host + " with port " + std::to_string(port_) + "), not '" +
                                           printable(host.substr(0, 100)) + "'"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!origin_allowed(req.get_header_value("Origin"), host, rules)) {
            answer_error(res, ApiError(403, "invalid_request_error", "", "origin_not_allowed",
                                       "Web pages from this origin may not use this server; allow it with "
                                       "--cors-origin ORIGIN"));
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled lets the library go on to the matching route, here the OPTIONS handler;
        // Handled would end the request with whatever res holds.
        if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
        if (routes_->authorised(req)) return httplib::Server::HandlerResponse::Unhandled;
        // HTTP asks for a WWW-Authenticate challenge with every 401.
        res.set_header("WWW-Authenticate", "Bearer");
        answer_error(res, ApiError(401, "authentication_error", "", "invalid_api_key",
                                   "This server needs its API key: send 'Authorization: Bearer KEY'"));
        return httplib::Server::HandlerResponse::Handled;
    });
    // An allowed page may read every answer, errors included.
    http.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        // A 403 from the Host or Origin check goes out without the header, so the browser keeps it
        // from the page. A 401 still gets the header, and an allowed page can read that its key
        // was refused.
        if (origin.empty() || res.status == 403) return;
        res.set_header("Access-Control-Allow-Origin", origin);
        // The answer differs with the Origin sent, so a cache must not hand one origin's copy to
        // another.
        res.set_header("Vary", "Origin");
    });
    http.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 204;
        res.set_header("Allow", "GET, POST, OPTIONS");
        // Without an Origin this is no preflight, and the Allow header is the whole answer.
        if (!req.has_header("Origin")) return;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        // The headers the page asks to send (the official clients send several of their own).
        static const std::regex names(R"([A-Za-z0-9!#$%&'*+.^_`|~-]+(\s*,\s*[A-Za-z0-9!#$%&'*+.^_`|~-]+)*)");
        // The list is echoed only if all of it is header names separated by commas:
        // "authorization, x-request-id" goes back as sent, while an empty value or "a,,b" gets the
        // fixed pair.
        const std::string asked = req.get_header_value("Access-Control-Request-Headers");
        res.set_header("Access-Control-Allow-Headers",
                       std::regex_match(asked, names) ? asked : std::string("Authorization, Content-Type"));
        // The browser may reuse this preflight for 600 seconds, ten minutes, instead of asking
        // before each request.
        res.set_header("Access-Control-Max-Age", "600");
    });
    http.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
        json health = {{"status", "loading"}};
        {
            // The lock keeps set_model() from replacing the scheduler while its load is read.
            // load() takes the scheduler's own mutex inside this one, as shutdown() does in
            // stop(); code holding both must keep that order.
            std::lock_guard<std::mutex> lock(routes_->mutex);
            if (routes_->scheduler) {
                const DecodeScheduler::Load load = routes_->scheduler->load();
                health = {{"status", "ok"}, {"decoding", load.decoding}, {"waiting", load.waiting},
                          {"threads", compute_threads()},
                          {"prompt_positions", routes_->scheduler->prompt_positions()}};
            }
        }
        res.status = health["status"] == "ok" ? 200 : 503;
        res.set_content(dump(health), "application/json");
    });
    // Captures nothing and is copied into both handlers, which outlive this constructor's locals.
    const auto model_object = [](const ServedModel& m) {
        return json{{"id", m.id},
                    {"object", "model"},
                    {"created", 0},
                    {"owned_by", m.owned_by},
                    {"context_length", m.model->n_ctx()}};
    };
    http.Get("/v1/models", [this, model_object](const httplib::Request&, httplib::Response& res) {
        const auto m = routes_->model();
        json data = json::array();
        // Before a model is set the list is empty and the status still 200, unlike /health, which
        // answers 503.
        if (m) data.push_back(model_object(*m));
        res.set_content(dump({{"object", "list"}, {"data", data}}), "application/json");
    });
    // One model by its id, as the clients' models.retrieve asks.
    http.Get(R"(/v1/models/(.+))", [this, model_object](const httplib::Request& req, httplib::Response& res) {
        const auto m = routes_->model();
        // The pattern's (.+) also matches slashes, so an id such as "owner/name" arrives whole.
        const std::string id = req.matches[1];
        if (!m || id != m->id) {
            answer_error(res, ApiError(404, "invalid_request_error", "model", "model_not_found",
                                       "This server serves " + (m ? "'" + m->id + "'" : std::string("no model yet")) +
                                           ", not '" + printable(id.substr(0, 200)) + "'"));
            return;
        }
        res.set_content(dump(model_object(*m)), "application/json");
    });
    http.Post("/v1/completions", [this](const httplib::Request& req, httplib::Response& res) {
        // An ApiError carries its own status and goes out as it is; any other exception passes on
        // to the exception handler and becomes a 500.
        try {
            routes_->completions(req, res);
        } catch (const ApiError& e) {
            answer_error(res, e);
        }
    });
    // Text to the ids and pieces the model reads, so that a tool can count
    // what fits in the context before it asks.
    http.Post("/tokenize", [this](const httplib::Request& req, httplib::Response& res) {
        // Holding this pointer to the end makes the ids, the pieces and the context length come
        // from one model, even if another is set meanwhile.
        const auto m = routes_->model();
        if (!m) {
            answer_error(res, ApiError(503, "server_error", "", "loading", "The model is still loading; try again in a moment"));
            return;
        }
        try {
            const json body = parse_json_object(req.body);
            // A missing "text" and one that is not a string are refused alike; an empty string
            // passes.
            if (!body.contains("text") || !body.at("text").is_string()) {
                throw ApiError::invalid("text", "The body must be an object with a string 'text'");
            }
            const std::vector<std::string> pieces = m->tokenizer->tokenize(body.at("text").get<std::string>());
            const std::vector<int64_t> ids = m->tokenizer->encode(body.at("text").get<std::string>());
            res.set_content(dump({{"ids", ids}, {"pieces", pieces}, {"count", ids.size()},
                                  {"context_length", m->model->n_ctx()}}),
                            "application/json");
        } catch (const ApiError& e) {
            answer_error(res, e);
        }
    });
    // Without this route the error handler would answer "No such endpoint", which does not point
    // the client to the completions path.
    http.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        answer_error(res, ApiError(404, "invalid_request_error", "", "not_found",
                                   "This server serves text completion (POST /v1/completions), not chat completions"));
    });
    // A known path asked with the wrong method.
    const auto wrong_method = [](const char* allowed) {
        // The inner handler keeps the bare pointer, so wrong_method must be given string literals,
        // which last as long as the program.
        return [allowed](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Allow", allowed);
            answer_error(res, ApiError(405, "invalid_request_error", "", "method_not_allowed",
                                       req.method + " " + req.path + " is not served; use " + allowed));
        };
    };
    http.Get("/v1/completions", wrong_method("POST"));
    // The library matches the path as a regular expression, so the bar covers both paths with one
    // handler.
    http.Post("/health|/v1/models", wrong_method("GET"));
    // The library calls this for error statuses whether or not a handler has written a body, so
    // the body is tested first; otherwise the specific messages above would be replaced by the
    // general ones here.
    http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;  // an answer of ours
        if (res.status == 413) {
            answer_error(res, ApiError(413, "invalid_request_error", "", "body_too_large", "The request body is too large"));
        } else if (res.status == 404) {
            answer_error(res, ApiError(404, "invalid_request_error", "", "not_found",
                                       "No such endpoint: " + req.method + " " + req.path));
        } else {
            answer_error(res, ApiError(res.status, "invalid_request_error", "", "bad_request", "The request was refused"));
        }
    });
    // What went wrong, without the tensor library's backtrace.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        answer_error(res, ApiError(500, "server_error", "", "internal_error", "Internal error: " + public_message(ep)));
    });
    // The method, path, status, tokens and time; never the body or a header.
    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        if (!log_) return;
        const auto stats = routes_->take_stats(req);
        const int tokens = stats ? stats->tokens.load() : 0;
        const double ms =
            stats ? std::chrono::duration<double, std::milli>(Clock::now() - stats->start).count() : 0.0;
        // The method and path are the client's: escaped for the terminal, and not all of a long path.
        char figures[64];
        // Status 200 with 16 tokens in 85 ms gives " 200 16 tokens 85 ms". snprintf cuts anything
        // longer than the buffer and still ends it with a zero.
        std::snprintf(figures, sizeof figures, " %d %d tokens %.0f ms", res.status, tokens, ms);
        log_(printable(req.method.substr(0, 16)) + " " + printable(req.path.substr(0, 120)) + figures);
    });
}

// Harmless after an explicit stop(), which lets only its first call do the work.
CompletionServer::~CompletionServer() { stop(); }

// With port 0 the system chooses a free port and port_ takes its number; otherwise port_ takes the
// configured one. It is stored only after the bind succeeded.
int CompletionServer::bind() {
    if (options_.port == 0) {
        port_ = http_->bind_to_any_port(options_.host);
        if (port_ < 0) throw std::runtime_error("Cannot listen on " + options_.host + ": the address is not this machine's");
    } else {
        if (!http_->bind_to_port(options_.host, options_.port)) {
            throw std::runtime_error("Cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                                     ": the port is in use or the address is not this machine's");
        }
        port_ = options_.port;
    }
    return port_;
}

// The scheduler, which starts its decoding thread when made, is built before the lock is taken, so
// that requests are not held up by it. Both pointers change under one lock, so a handler that
// holds it finds the scheduler and its model together.
void CompletionServer::set_model(ServedModel model) {
    auto served = std::make_shared<const ServedModel>(std::move(model));
    auto scheduler = std::make_unique<DecodeScheduler>(served->model, served->tokenizer, served->device,
                                                       options_.slots, options_.queue, options_.prompt_positions,
                                                       options_.after_step);
    std::lock_guard<std::mutex> lock(routes_->mutex);
    routes_->scheduler = std::move(scheduler);
    routes_->served = std::move(served);
}

void CompletionServer::serve() { http_->serve_connections(); }

// exchange() picks the first caller to do the work. A second one returns at once, perhaps while
// the first is still waiting for streams to end.
void CompletionServer::stop() {
    if (routes_->stopping.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(routes_->mutex);
        // This comes before the connections close because ending the jobs is what gives the open
        // streams their last event to send.
        if (routes_->scheduler) routes_->scheduler->shutdown("The server is shutting down");
    }
    // The streams under way send their end before the connections close
    // (once stopped, the HTTP library writes no more of a stream).
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    // Polls every 5 ms for at most about half a second, so a client that has stopped reading
    // cannot hold up the shutdown any longer.
    while (routes_->open_streams.load() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    http_->stop_serving();
}

}  // namespace plumaris::server

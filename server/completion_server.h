// The HTTP face of the server: the completions API (POST /v1/completions,
// plain and as server-sent events), GET /v1/models and GET /health, an
// optional API key, the Host and Origin rules that keep web pages out, the
// CORS preflight, a log line per request, and the limits that keep a bad or
// busy client from hurting the others (the connections' are
// HttpConnections'). Decoding is the scheduler's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plumaris {
class Tokenizer;
class GPT2LMHeadModel;
}  // namespace plumaris

namespace plumaris::server {

class DecodeScheduler;
class HttpConnections;

struct ServerOptions {
    std::string host = "127.0.0.1";  // any other address needs an API key
    int port = 8080;                 // 0: a free port
    std::string api_key;             // empty: requests need no key (loopback only)
    int slots = 4;                   // requests decoded at once
    int queue = 32;                  // requests waiting for a slot; more get 503
    std::size_t max_body = 1 << 20;  // bytes of a request body
    int idle_seconds = 5;            // an idle connection is closed after this long
    int request_seconds = 10;        // a request's head and body arrive within this from its first byte
    int max_connections = 256;       // open at once; see HttpConnections
    std::size_t max_header_bytes = 64 * 1024;  // a request's head
    int max_headers = 100;           // header fields of a request
    std::vector<std::string> cors_origins;  // browser origins allowed besides the server's own ("*": any, with a key)
    // Between two decoding steps, prompt pieces carrying this many
    // positions through the whole model (see DecodeScheduler).
    int prompt_positions = 16;
    // Called on the decoding thread after every step that decoded something;
    // a test holds the decoder at a step with it, to see what the server
    // does meanwhile.
    std::function<void()> after_step;
};

// The model the server answers with.
struct ServedModel {
    std::shared_ptr<const GPT2LMHeadModel> model;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::string device = "cpu";
    std::string id;                  // what /v1/models lists and `model` may name
    std::string owned_by = "local";  // the hub owner of a pulled model
};

class CompletionServer {
public:
    // Throws std::invalid_argument when the options are unsafe or out of
    // range (a non-loopback host or any origin without a key, no slots).
    CompletionServer(ServerOptions options, std::function<void(const std::string& line)> log);
    ~CompletionServer();
    CompletionServer(const CompletionServer&) = delete;
    CompletionServer& operator=(const CompletionServer&) = delete;

    // Binds the address; returns the port. Throws std::runtime_error when
    // the address cannot be bound.
    int bind();
    // Until it is given a model, the server answers /health with "loading"
    // and completions with 503.
    void set_model(ServedModel model);
    // Serves until stop(); call after bind().
    void serve();
    // Ends the streams under way (an error event, then [DONE]), answers the
    // requests waiting with 503 and stops accepting. Safe from any thread.
    void stop();

    int port() const { return port_; }

private:
    struct Routes;

    ServerOptions options_;
    std::function<void(const std::string&)> log_;
    std::unique_ptr<HttpConnections> http_;
    std::unique_ptr<Routes> routes_;
    int port_ = 0;
};

}  // namespace plumaris::server

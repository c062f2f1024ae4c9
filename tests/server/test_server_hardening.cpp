// The completions server against clients that try to hurt it: a request
// whose draw fails beside a live stream, a flood of connections that send
// nothing whole, heads over the limits, framing faults, pipelined
// requests, a client that leaves a plain request, web pages of other
// origins and names, and memory that must not grow with every request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ATen/CPUGeneratorImpl.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "api_error.h"
#include "completion_server.h"
#include "decode_scheduler.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "request_head.h"
#include "request_origin.h"
#include "test_server_support.h"
#include "run.h"
#include "sample_stream.h"
#include "tokenization_bert.h"

namespace {

using namespace server_testing;
using nlohmann::json;
using plumaris::server::ApiError;
using plumaris::server::CompletionServer;
using plumaris::server::ServerOptions;
using Clock = std::chrono::steady_clock;

// A raw connection to the server, for what an HTTP client would not send.
class Raw {
public:
    explicit Raw(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval tv{60, 0};  // a bound on a read, should the server never answer
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Raw() { close(fd_); }
    bool connected() const { return connected_; }
    bool send_all(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the server closes the connection.
    std::string read_to_end() {
        std::string all;
        char buffer[4096];
        for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    // Whether the server has closed the connection (or answered), without waiting.
    bool answered_or_closed() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    bool connected_ = false;
};

int status_of(const std::string& answer) {
    std::smatch m;
    return std::regex_search(answer, m, std::regex("^HTTP/1\\.1 (\\d{3})")) ? std::stoi(m[1]) : 0;
}

std::string completion_request(const std::string& host, const std::string& body, const std::string& extra = "") {
    return "POST /v1/completions HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// --- One request's failed draw ---------------------------------------------

// A job whose draw gets numbers that are not numbers (a temperature the
// request rules no longer let through) ends alone, with a message without
// internals; a job decoding beside it gets every token.
TEST(Hardening, AFailedDrawEndsOnlyItsOwnJob) {
    using plumaris::server::DecodeJob;
    plumaris::server::DecodeScheduler scheduler(demo().model, demo().tokenizer, demo().device, 2, 2,
                                                plumaris::server::ServerOptions{}.prompt_positions);
    const std::vector<int64_t> prompt = plumaris::prompt_ids(*demo().tokenizer, kPrompt);
    const int length = 60;
    auto live = std::make_shared<DecodeJob>(prompt, 2, length, plumaris::SamplingSettings{}, 7);
    ASSERT_TRUE(scheduler.submit(live));
    // The live job is decoding when the failing one joins it.
    const DecodeJob::Progress first = live->wait({0, 0}, 60000);
    ASSERT_FALSE(first.fresh[0].empty());
    plumaris::SamplingSettings poisoned;
    poisoned.temperature = 1e-38;  // the logits divided by it are infinite: the draw fails
    auto failing = std::make_shared<DecodeJob>(prompt, 3, length, poisoned, 7);
    ASSERT_TRUE(scheduler.submit(failing));
    DecodeJob::Progress failed;
    ASSERT_TRUE(wait_until([&] { return (failed = failing->wait({0, 0, 0}, 10)).ended; }));
    EXPECT_FALSE(failed.error.empty());
    EXPECT_EQ(failed.error.find('\n'), std::string::npos) << failed.error;
    EXPECT_EQ(failed.error.find("Exception raised from"), std::string::npos) << failed.error;
    EXPECT_EQ(failed.error.find(".cpp"), std::string::npos) << failed.error;
    DecodeJob::Progress done;
    ASSERT_TRUE(wait_until([&] { return (done = live->wait({0, 0}, 10)).ended; }));
    EXPECT_TRUE(done.error.empty()) << done.error;
    EXPECT_EQ(done.fresh[0].size(), static_cast<std::size_t>(length));
    EXPECT_EQ(done.fresh[1].size(), static_cast<std::size_t>(length));
}

// Through the server: the temperature that broke the draw decodes greedily
// (as 0 does), beside a stream that finishes whole.
TEST(Hardening, ATinyTemperatureIsGreedyBesideALiveStream) {
    ServerOptions o;
    o.slots = 2;
    o.after_step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };  // the two overlap
    TestServer s(o);
    const int length = 120;
    std::string events;
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/completions";
    req.body = json({{"prompt", kPrompt}, {"max_tokens", length}, {"seed", 2}, {"stream", true}}).dump();
    req.set_header("Content-Type", "application/json");
    std::atomic<int> chunks{0};
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        events.append(data, size);
        chunks += 1;
        return true;
    };
    auto c = s.client();
    auto streaming = std::async(std::launch::async, [&] { return c.send(req); });
    ASSERT_TRUE(wait_until([&] { return chunks.load() > 0; }));
    const json tiny = {{"prompt", kPrompt}, {"max_tokens", 8}, {"n", 2}};
    auto other = s.client();
    json body = tiny;
    body["temperature"] = 1e-38;
    const auto r = other.Post("/v1/completions", body.dump(), "application/json");
    body["temperature"] = 0;
    const auto greedy = other.Post("/v1/completions", body.dump(), "application/json");
    ASSERT_TRUE(r && greedy);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["choices"][0]["text"], json::parse(greedy->body)["choices"][0]["text"]);
    const auto streamed = streaming.get();
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200);
    EXPECT_NE(events.find("data: [DONE]"), std::string::npos);
    EXPECT_NE(events.find("\"finish_reason\":\"length\""), std::string::npos) << events.substr(events.size() - 300);
    EXPECT_EQ(events.find("\"error\""), std::string::npos);
    // Whole: the stream's pieces are the text of the same request answered plainly.
    std::string text;
    for (std::size_t at = 0; (at = events.find("data: {", at)) != std::string::npos; ++at) {
        const json chunk = json::parse(events.substr(at + 6, events.find("\n\n", at) - at - 6));
        text += chunk["choices"][0]["text"].get<std::string>();
    }
    const auto plain =
        other.Post("/v1/completions", json({{"prompt", kPrompt}, {"max_tokens", length}, {"seed", 2}}).dump(),
                   "application/json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(text, json::parse(plain->body)["choices"][0]["text"]);
}

// --- Heads and framing ------------------------------------------------------

// The head rules alone: what is read, what waits for more, what is refused.
TEST(RequestHead, IsReadWithinItsLimitsAndFramingRules) {
    plumaris::server::HeadLimits limits;
    limits.max_bytes = 1024;
    limits.max_fields = 8;
    limits.max_field_bytes = 256;
    limits.max_body = 100;
    const std::string fields7 = [] {
        std::string f;
        for (int i = 0; i < 7; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
        return f;
    }();
    struct Case {
        std::string name;
        std::string bytes;
        int status;  // 0: read; -1: incomplete
        uint64_t length = 0;
    };
    const std::vector<Case> cases = {
        {"a whole head", "POST /v1/completions HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", 0, 12},
        {"no body", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0},
        {"the same length twice", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0, 5},
        {"eight fields", "GET / HTTP/1.1\r\nHost: h\r\n" + fields7 + "\r\n", 0},
        {"not yet whole", "GET /health HTTP/1.1\r\nHost: h\r\n", -1},
        {"nine fields", "GET / HTTP/1.1\r\nHost: h\r\nX-8: v\r\n" + fields7 + "\r\n", 431},
        {"nine fields, still arriving", "GET / HTTP/1.1\r\nHost: h\r\nX-8: v\r\n" + fields7 + "X-9: ", 431},
        {"a field over its bytes", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
        {"a long field still arriving", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(300, 'a'), 431},
        {"a head over its bytes", "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(5, 'X') + [] {
             std::string f;
             for (int i = 0; i < 6; ++i) f += "\r\nY" + std::to_string(i) + ": " + std::string(200, 'b');
             return f;
         }() + "\r\n\r\n", 431},
        {"lengths that disagree", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"a negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", 400},
        {"a length with a sign", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", 400},
        {"a length of words", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: five\r\n\r\n", 400},
        {"a length over 64 bits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"a body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"space before the colon", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\n", 400},
        {"a folded line", "GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", 400},
        {"a bare line feed", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400},
        {"a request line of two words", "GET /\r\nHost: h\r\n\r\n", 400},
        {"another protocol", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
    };
    for (const Case& k : cases) {
        try {
            const auto head = plumaris::server::read_request_head(k.bytes, limits);
            EXPECT_EQ(head ? 0 : -1, k.status) << k.name;
            if (head) {
                EXPECT_EQ(head->content_length, k.length) << k.name;
            }
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status, k.status) << k.name << ": " << e.what();
        }
    }
    // What the library reads: no Expect (its interim answer is sent before),
    // one Content-Length, and 0 for a POST that gave none.
    const auto head = plumaris::server::read_request_head(
        "POST /v1/completions HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
        limits);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->replayed(), "POST /v1/completions HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(plumaris::server::read_request_head("POST / HTTP/1.1\r\nHost: h\r\n\r\n", limits)->replayed(),
              "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
}

// The same faults end to end, and the ones the body and the routes decide:
// each answered with its status and an error object, the server serving on.
TEST(Hardening, AnswersFramingAndNumberFaultsWithTheirStatus) {
    TestServer s;
    const std::string h = s.host();
    const std::string ok = json({{"prompt", kPrompt}, {"max_tokens", 2}}).dump();
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    std::vector<Case> cases = {
        {"two different Content-Length headers",
         "POST /v1/completions HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: " + std::to_string(ok.size()) +
             "\r\nContent-Length: 3\r\n\r\n" + ok,
         400},
        {"Content-Length: -5", "POST /v1/completions HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: -5\r\n\r\n", 400},
        {"chunked body", "POST /v1/completions HTTP/1.1\r\nHost: " + h + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         411},
        {"GET /v1/completions", "GET /v1/completions HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 405},
        {"POST /health", "POST /health HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 0\r\n\r\n", 405},
        {"a POST without a length has no body", "POST /v1/completions HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 400},
        {"a well-framed request", completion_request(h, ok), 200},
    };
    for (const char* field : {"temperature", "top_p", "top_k", "max_tokens", "n", "seed", "repetition_penalty"}) {
        cases.push_back({std::string("1e400 in ") + field,
                         completion_request(h, "{\"prompt\": \"天\", \"" + std::string(field) + "\": 1e400}"), 400});
        cases.push_back({std::string("-1e400 in ") + field,
                         completion_request(h, "{\"prompt\": \"天\", \"" + std::string(field) + "\": -1e400}"), 400});
    }
    for (const Case& k : cases) {
        Raw raw(s.port());
        ASSERT_TRUE(raw.connected());
        // Connection: close, so that the answer ends with the connection.
        // (Not a half-close: a client that shuts its side before the answer
        // counts as gone, and its request is cancelled.)
        std::string request = k.request;
        request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
        ASSERT_TRUE(raw.send_all(request)) << k.name;
        const std::string answer = raw.read_to_end();
        EXPECT_EQ(status_of(answer), k.status) << k.name << ": " << answer.substr(0, 400);
        const std::size_t body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << k.name;
        const json parsed = json::parse(answer.substr(body + 4), nullptr, false);
        if (k.status == 200) {
            EXPECT_TRUE(parsed.contains("choices")) << k.name;
        } else {
            ASSERT_TRUE(parsed.contains("error")) << k.name << ": " << answer;
            EXPECT_FALSE(parsed["error"]["message"].get<std::string>().empty()) << k.name;
        }
        if (k.status == 405) {
            EXPECT_NE(answer.find("Allow: "), std::string::npos) << k.name;
        }
    }
    EXPECT_EQ(s.health()["status"], "ok");
}

// Requests sent one after another without waiting are all answered, in order.
TEST(Hardening, AnswersPipelinedRequestsInOrder) {
    TestServer s;
    const std::string h = s.host();
    const std::string body = json({{"prompt", kPrompt}, {"max_tokens", 3}, {"seed", 4}}).dump();
    Raw raw(s.port());
    ASSERT_TRUE(raw.send_all("GET /health HTTP/1.1\r\nHost: " + h + "\r\n\r\n" + completion_request(h, body) +
                             "GET /v1/models HTTP/1.1\r\nHost: " + h + "\r\n\r\n" + "GET /nothing HTTP/1.1\r\nHost: " +
                             h + "\r\nConnection: close\r\n\r\n"));
    const std::string answers = raw.read_to_end();
    std::vector<int> statuses;
    std::vector<std::size_t> at;
    const std::regex line("HTTP/1\\.1 (\\d{3}) ");
    for (std::sregex_iterator it(answers.begin(), answers.end(), line), end; it != end; ++it) {
        statuses.push_back(std::stoi((*it)[1]));
        at.push_back(static_cast<std::size_t>(it->position()));
    }
    ASSERT_EQ(statuses, (std::vector<int>{200, 200, 200, 404})) << answers;
    EXPECT_NE(answers.find("\"status\":\"ok\""), std::string::npos);
    EXPECT_LT(answers.find("text_completion"), at[2]);  // the completion's answer before the models'
    EXPECT_GT(answers.find("\"object\":\"list\""), at[2]);
}

// A head over the limits is refused with 431 as soon as it breaks them.
TEST(Hardening, RefusesHeadsOverTheLimits) {
    ServerOptions o;
    o.max_header_bytes = 16 * 1024;
    o.max_headers = 20;
    TestServer s(o);
    std::string many = "GET /health HTTP/1.1\r\nHost: " + s.host() + "\r\n";
    for (int i = 0; i < 21; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    std::string big = "GET /health HTTP/1.1\r\nHost: " + s.host() + "\r\n";
    for (int i = 0; i < 10; ++i) big += "X-" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
    for (const std::string& request : {many + "\r\n", big + "\r\n"}) {
        Raw raw(s.port());
        raw.send_all(request);  // the server may close before all of it is sent
        const std::string answer = raw.read_to_end();
        EXPECT_EQ(status_of(answer), 431) << answer.substr(0, 300);
        EXPECT_NE(answer.find("header_too_large"), std::string::npos);
    }
    // A head that never ends is cut at the limit, not kept: 20 MiB are not taken.
    Raw endless(s.port());
    endless.send_all("GET /health HTTP/1.1\r\nHost: " + s.host() + "\r\n");
    std::size_t sent = 0;
    const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (sent < 20u * 1024 * 1024 && endless.send_all(field)) sent += field.size();
    EXPECT_LT(sent, 20u * 1024 * 1024);
    EXPECT_EQ(s.health()["status"], "ok");
}

// --- Connections ------------------------------------------------------------

// A flood of connections that send part of a head and stop: the server
// keeps its bound by closing the ones that waited longest (their deadline
// is far off), and answers /health and completions meanwhile.
TEST(Hardening, AFloodOfSlowConnectionsLeavesHealthAnswered) {
    ServerOptions o;
    o.max_connections = 8;
    o.request_seconds = 600;
    TestServer s(o);
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<Raw>(s.port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send_all("POST /v1/completions HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Slow: ");
    }
    // Each probe takes the room of a slow connection.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.health()["status"], "ok");
    auto c = s.client();
    const auto r = c.Post("/v1/completions", json({{"prompt", kPrompt}, {"max_tokens", 2}}).dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // At most 8 stay open: at least 16 of the 24 were closed.
    EXPECT_TRUE(wait_until([&] {
        int closed = 0;
        for (const auto& raw : slow) closed += raw->answered_or_closed() ? 1 : 0;
        return closed >= 16;
    }));
    EXPECT_NE(s.log().find("closed the connection waiting longest"), std::string::npos);
}

// A request that does not arrive whole within its deadline is answered 408.
TEST(Hardening, ARequestThatNeverArrivesWholeGets408) {
    ServerOptions o;
    o.request_seconds = 1;
    TestServer s(o);
    for (const std::string& part : {std::string("GET /health HTTP/1.1\r\nHost: ") + s.host() + "\r\n",
                                    "POST /v1/completions HTTP/1.1\r\nHost: " + s.host() +
                                        "\r\nContent-Length: 100\r\n\r\n{\"prompt\": \"天\", \"max_tok"}) {
        Raw late(s.port());
        late.send_all(part);
        const std::string answer = late.read_to_end();
        EXPECT_EQ(status_of(answer), 408) << answer;
    }
    EXPECT_EQ(s.health()["status"], "ok");
}

// A plain (not streamed) request whose client goes away stops decoding:
// its slot frees long before its 240 tokens, and its log line says 499.
// The decoder is held after the first step until the server has ended the
// request, so the cancel cannot come after the last token.
TEST(Hardening, APlainRequestWhoseClientLeavesIsCancelled) {
    StepGate gate(1);
    ServerOptions o;
    o.slots = 1;
    o.queue = 0;
    o.after_step = gate.hook();
    TestServer s(o);
    const StepGate::Release release{gate};
    {
        Raw raw(s.port());
        ASSERT_TRUE(raw.send_all(completion_request(s.host(), json({{"prompt", kPrompt}, {"max_tokens", 240}}).dump())));
        ASSERT_TRUE(gate.wait_held());
    }  // closed
    ASSERT_TRUE(wait_until([&] { return s.log().find("POST /v1/completions ") != std::string::npos; }));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return s.health()["decoding"] == 0; }));
    std::smatch m;
    const std::string log = s.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("POST /v1/completions (\\d+) (\\d+) tokens"))) << log;
    EXPECT_EQ(m[1], "499") << log;
    EXPECT_LT(std::stoi(m[2]), 240) << log;
    // The slot is free for the next client.
    auto c = s.client();
    const auto r = c.Post("/v1/completions", json({{"prompt", kPrompt}, {"max_tokens", 2}}).dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// --- Web pages --------------------------------------------------------------

// Host and Origin as browsers send them, with and without allowed origins,
// and the preflight a browser sends before a POST with a key or JSON.
TEST(Hardening, AnswersOnlyItsOwnHostAndAllowedOrigins) {
    ServerOptions o;
    o.cors_origins = {"http://app.example:3000"};
    TestServer s(o);
    const std::string port = std::to_string(s.port());
    struct Case {
        std::string name;
        std::string host;
        std::string origin;  // "" for none
        int status;
        std::string allow_origin;  // the Access-Control-Allow-Origin expected ("" for none)
    };
    const std::vector<Case> cases = {
        {"a client, not a page", "127.0.0.1:" + port, "", 200, ""},
        {"localhost", "localhost:" + port, "", 200, ""},
        {"LOCALHOST", "LOCALHOST:" + port, "", 200, ""},
        {"[::1]", "[::1]:" + port, "", 200, ""},
        {"no port", "127.0.0.1", "", 200, ""},
        {"another port", "127.0.0.1:1", "", 403, ""},
        {"a rebound name", "evil.example:" + port, "http://evil.example:" + port, 403, ""},
        {"a rebound name, no Origin", "evil.example:" + port, "", 403, ""},
        {"::1 without brackets", "::1:" + port, "", 403, ""},
        {"a page elsewhere", "127.0.0.1:" + port, "http://evil.example", 403, ""},
        {"a sandboxed page", "127.0.0.1:" + port, "null", 403, ""},
        {"the allowed origin", "127.0.0.1:" + port, "http://app.example:3000", 200, "http://app.example:3000"},
        {"the allowed name on another port", "127.0.0.1:" + port, "http://app.example:3001", 403, ""},
        {"the server's own origin", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 200, "http://127.0.0.1:" + port},
    };
    const std::string body = json({{"prompt", kPrompt}, {"max_tokens", 2}}).dump();
    for (const Case& k : cases) {
        httplib::Headers headers = {{"Host", k.host}};
        if (!k.origin.empty()) headers.emplace("Origin", k.origin);
        auto c = s.client();
        // text/plain: a "simple" request a page sends without a preflight.
        const auto r = c.Post("/v1/completions", headers, body, "text/plain");
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), k.allow_origin) << k.name;
        if (k.status == 403) {
            EXPECT_EQ(json::parse(r->body)["error"]["type"], "invalid_request_error") << k.name;
        }
    }
    // The preflight: allowed origins get the methods and the headers they ask for.
    struct Preflight {
        std::string origin;
        int status;
    };
    for (const Preflight& p : std::vector<Preflight>{{"http://app.example:3000", 204}, {"http://evil.example", 403}}) {
        auto c = s.client();
        const auto r = c.Options("/v1/completions", {{"Origin", p.origin},
                                                     {"Access-Control-Request-Method", "POST"},
                                                     {"Access-Control-Request-Headers", "authorization, content-type, x-stainless-os"}});
        ASSERT_TRUE(r) << p.origin;
        EXPECT_EQ(r->status, p.status) << p.origin;
        if (p.status != 204) continue;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), p.origin);
        EXPECT_NE(r->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "authorization, content-type, x-stainless-os");
    }
}

// '*' needs a key; with one, any page may ask, and the preflight needs no key
// (browsers send none with it) while the request itself does.
TEST(Hardening, AnyOriginOnlyWithAKey) {
    ServerOptions open;
    open.cors_origins = {"*"};
    EXPECT_THROW(CompletionServer(open, nullptr), std::invalid_argument);
    ServerOptions path;
    path.cors_origins = {"http://app.example/page"};
    EXPECT_THROW(CompletionServer(path, nullptr), std::invalid_argument);
    ServerOptions keyed = open;
    keyed.api_key = "k3y";
    TestServer s(keyed);
    auto c = s.client();
    const auto preflight = c.Options("/v1/completions", {{"Origin", "https://any.example"},
                                                         {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "https://any.example");
    const std::string body = json({{"prompt", kPrompt}, {"max_tokens", 2}}).dump();
    const auto without = c.Post("/v1/completions", {{"Origin", "https://any.example"}}, body, "application/json");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 401);
    EXPECT_EQ(without->get_header_value("Access-Control-Allow-Origin"), "https://any.example");  // the page reads why
    const auto with = c.Post("/v1/completions", {{"Origin", "https://any.example"}, {"Authorization", "Bearer k3y"}},
                             body, "application/json");
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200);
}

// --- Memory -----------------------------------------------------------------

// Bytes the allocator has handed out and not had back, over every arena.
std::size_t bytes_in_use() { return mallinfo2().uordblks; }

// Making the generators of a 16-choice request, 400 times over, keeps no
// memory: each leaked generator would keep about 5 KB (31 MB in all).
TEST(GeneratorCopies, KeepNoMemory) {
    const int64_t vocabulary = demo().model->config().vocab_size;
    const auto make = [&](uint64_t seed) {
        auto generators = plumaris::generators_for_samples(at::detail::createCPUGenerator(seed), 16, 16, vocabulary);
        return generators.size();
    };
    for (uint64_t seed = 0; seed < 20; ++seed) make(seed);  // what the first calls make once
    const std::size_t before = bytes_in_use();
    std::size_t made = 0;
    for (uint64_t seed = 0; seed < 400; ++seed) made += make(seed);
    const std::size_t after = bytes_in_use();
    EXPECT_EQ(made, 400u * 16);
    EXPECT_LT(after, before + 512 * 1024) << "kept " << (after - before) << " bytes";
}

// The same through the server: 300 requests of 16 choices keep no memory
// once the caches they share exist.
TEST(GeneratorCopies, RequestsKeepNoMemory) {
    ServerOptions o;
    o.slots = 1;
    TestServer s(o);
    auto c = s.client();
    const std::string body = json({{"prompt", kPrompt}, {"max_tokens", 1}, {"n", 16}}).dump();
    const auto ask = [&] {
        const auto r = c.Post("/v1/completions", body, "application/json");
        return r && r->status == 200;
    };
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(ask());  // the caches and the threads' own memory are made
    const std::size_t before = bytes_in_use();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(ask());
    const std::size_t after = bytes_in_use();
    // A leaked generator per choice would keep about 27 MB; the log's lines take about 15 KB.
    EXPECT_LT(after, before + 4 * 1024 * 1024) << "kept " << (after - before) << " bytes";
}

// --- The rules alone --------------------------------------------------------

TEST(RequestOrigin, NamesAndOriginsOfThisServer) {
    const plumaris::server::OriginRules rules{"127.0.0.1", 8080, {"https://tool.example"}};
    struct HostCase {
        std::string host;
        std::string local_ip;
        bool allowed;
    };
    for (const HostCase& k : std::vector<HostCase>{{"127.0.0.1:8080", "127.0.0.1", true},
                                                   {"localhost:8080", "127.0.0.1", true},
                                                   {"[::1]:8080", "::1", true},
                                                   {"localhost", "127.0.0.1", true},
                                                   {"127.0.0.1:8081", "127.0.0.1", false},
                                                   {"127.0.0.1:", "127.0.0.1", false},
                                                   {"evil.example:8080", "127.0.0.1", false},
                                                   {"localhost.evil.example:8080", "127.0.0.1", false},
                                                   {"", "127.0.0.1", false},
                                                   {"192.168.1.5:8080", "192.168.1.5", true},  // the address dialled
                                                   {"192.168.1.6:8080", "192.168.1.5", false}}) {
        EXPECT_EQ(plumaris::server::host_allowed(k.host, k.local_ip, rules), k.allowed) << k.host;
    }
    EXPECT_TRUE(plumaris::server::origin_allowed("", "127.0.0.1:8080", rules));
    EXPECT_TRUE(plumaris::server::origin_allowed("https://TOOL.example", "127.0.0.1:8080", rules));
    EXPECT_FALSE(plumaris::server::origin_allowed("http://tool.example", "127.0.0.1:8080", rules));  // scheme differs
    EXPECT_TRUE(plumaris::server::origin_allowed("http://localhost:8080", "localhost:8080", rules));
    EXPECT_FALSE(plumaris::server::origin_allowed("http://localhost:8080", "127.0.0.1:8080", rules));
}

}  // namespace

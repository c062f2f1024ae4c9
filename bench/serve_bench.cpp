// plumaris-serve-bench: a completions server on the loopback address driven
// by N concurrent streaming clients; prints requests and tokens per second,
// the time to the first token (median and 95th percentile), the longest gap
// between two arrivals of one stream (and the 95th percentile of all gaps)
// and the process's peak memory, for each N asked for. With --url it drives
// a completions server already running on the loopback address instead (any
// server that streams OpenAI-style /v1/completions), with the same clients.
#include <CLI/CLI.hpp>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "completion_server.h"
#include "gpt2_model.h"
#include "language_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Outcome {
    int requests = 0;
    int failed = 0;
    long tokens = 0;
    std::vector<double> first_token_ms;
    std::vector<double> gap_ms;  // between two arrivals of one stream, after the first
};

// The completion tokens of a finished stream: the last "usage" an event
// carries when the server sends one, else the tokens asked for.
long streamed_tokens(const std::string& stream, long asked) {
    long tokens = asked;
    std::size_t at = 0;
    while ((at = stream.find("data: {", at)) != std::string::npos) {
        const std::size_t end = stream.find("\n\n", at);
        const json event = json::parse(stream.substr(at + 6, end == std::string::npos ? end : end - at - 6),
                                       nullptr, false);
        if (!event.is_discarded() && event.contains("usage") && event["usage"].is_object()) {
            tokens = event["usage"].value("completion_tokens", tokens);
        }
        at += 6;
    }
    return tokens;
}

// One client: `requests` streamed completions one after another.
void client(const std::string& host, int port, int requests, const json& body, Outcome& out, std::mutex& mutex) {
    httplib::Client c(host, port);
    c.set_read_timeout(600, 0);
    for (int i = 0; i < requests; ++i) {
        const auto sent = Clock::now();
        double first = -1;
        Clock::time_point last;
        std::vector<double> gaps;
        std::string stream;
        httplib::Request req;
        req.method = "POST";
        req.path = "/v1/completions";
        req.body = body.dump();
        req.set_header("Content-Type", "application/json");
        req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
            const auto now = Clock::now();
            stream.append(data, size);
            if (first < 0) {
                first = std::chrono::duration<double, std::milli>(now - sent).count();
            } else {
                gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            }
            last = now;
            return true;
        };
        const auto r = c.send(req);
        std::lock_guard<std::mutex> lock(mutex);
        out.requests += 1;
        if (!r || r->status != 200) {
            out.failed += 1;
            continue;
        }
        out.tokens += streamed_tokens(stream, body["max_tokens"].get<long>());
        out.first_token_ms.push_back(first);
        out.gap_ms.insert(out.gap_ms.end(), gaps.begin(), gaps.end());
    }
}

// Nearest rank on a sorted copy, without interpolation. Of 4 values, p = 0.5 gives 0.5 * 3 + 0.5 =
// 2, the third smallest; of 64, p = 0.95 gives 60.35, cut to index 60.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The port of a server URL on the loopback address; other hosts are refused.
int loopback_port(const std::string& url) {
    static const std::regex form(R"(http://(127\.0\.0\.1|localhost):([0-9]{1,5})/?)");
    std::smatch m;
    if (!std::regex_match(url, m, form) || std::stoi(m[2].str()) < 1 || std::stoi(m[2].str()) > 65535) {
        throw std::runtime_error("--url must be a loopback server, http://127.0.0.1:PORT, not '" + url + "'");
    }
    return std::stoi(m[2].str());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Drive a completions server with concurrent streaming clients on loopback", "plumaris-serve-bench");
    std::string model_dir;
    std::string url;
    std::vector<int> clients{1, 4, 16};
    int requests = 4;
    int max_tokens = 64;
    int threads = 0;
    plumaris::server::ServerOptions options;
    options.port = 0;
    std::string prompt = "星辰中我们再次哭泣";
    int prompt_repeat = 1;
    auto* model_option = app.add_option("--model", model_dir, "Model directory of the server this bench starts");
    app.add_option("--url", url, "A completions server already running on loopback (http://127.0.0.1:PORT) to drive instead")
        ->excludes(model_option);
    app.add_option("--clients", clients, "Concurrent clients, one round each")->delimiter(',')->capture_default_str();
    app.add_option("--requests", requests, "Requests per client")->capture_default_str();
    app.add_option("--max-tokens", max_tokens, "Tokens per request")->capture_default_str();
    app.add_option("--slots", options.slots, "Requests decoded at once")->capture_default_str();
    app.add_option("--prompt-positions", options.prompt_positions,
                   "Prompt positions read between two steps of the running streams")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    app.add_option("--threads", threads, plumaris::threads_flag_help())->capture_default_str()->check(CLI::Range(0, plumaris::kMaxComputeThreads));
    app.add_option("--prompt", prompt, "Prompt of every request")->capture_default_str();
    app.add_option("--prompt-repeat", prompt_repeat, "The prompt this many times over, for a longer one")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    CLI11_PARSE(app, argc, argv);
    options.queue = std::max(options.queue, *std::max_element(clients.begin(), clients.end()));

    try {
        if (model_dir.empty() && url.empty()) throw std::runtime_error("give --model DIR, or --url of a running server");
        const std::string host = "127.0.0.1";
        std::optional<plumaris::server::CompletionServer> own;
        std::thread serving;
        // The bench's own server stops and its thread ends however the rounds end.
        struct StopOwn {
            std::optional<plumaris::server::CompletionServer>& server;
            std::thread& thread;
            ~StopOwn() {
                if (server && thread.joinable()) {
                    server->stop();
                    thread.join();
                }
            }
        } stop_own{own, serving};
        std::string described;
        int port = 0;
        if (url.empty()) {
            plumaris::set_compute_threads(threads);
            const plumaris::RunResources loaded = plumaris::load_model_directory(model_dir);
            own.emplace(options, nullptr);
            port = own->bind();
            own->set_model({loaded.model, loaded.tokenizer, loaded.device, "bench", "local"});
            serving = std::thread([&] { own->serve(); });
            char line[256];
            std::snprintf(line, sizeof line, "%.1f M parameters, %s, %d slots",
                          static_cast<double>(loaded.model->parameter_count()) / 1e6,
                          loaded.model->stored_dtype().c_str(), options.slots);
            described = model_dir + ": " + line;
        } else {
            port = loopback_port(url);
            described = url;
        }
        std::string text;
        for (int i = 0; i < prompt_repeat; ++i) text += prompt;
        long prompt_tokens = -1;  // as the server reads it, when it answers this bench's /tokenize
        {
            httplib::Client c(host, port);
            const auto r = c.Post("/tokenize", json{{"text", text}}.dump(), "application/json");
            if (r && r->status == 200) {
                const json answer = json::parse(r->body, nullptr, false);
                if (answer.is_object() && answer.contains("count") && answer["count"].is_number_integer()) {
                    prompt_tokens = answer["count"].get<long>();
                }
            }
        }
        std::printf("%s, %s%d tokens a request, %d requests a client\n", described.c_str(),
                    prompt_tokens >= 0 ? (std::to_string(prompt_tokens) + " prompt tokens, ").c_str() : "",
                    max_tokens, requests);
        std::printf("%8s %10s %10s %12s %12s %12s %12s", "clients", "req/s", "tokens/s", "TTFT p50 ms", "TTFT p95 ms",
                    "gap max ms", "gap p95 ms");
        std::printf(own ? " %14s\n" : "\n", "peak RSS MiB");  // the bench's process holds the server only when it starts it
        // Sampling at the server's defaults, said outright (temperature 1,
        // top-k 8); every prompt is read again
        // (no reuse of an earlier request's cache) and every request writes
        // all its tokens, whatever the server's default; a server ignores the
        // keys it does not know.
        const json body = {{"prompt", text},         {"max_tokens", max_tokens}, {"stream", true},
                           {"stream_options", {{"include_usage", true}}},
                           {"temperature", 1.0},     {"top_k", 8},               {"seed", 1},
                           {"cache_prompt", false},  {"ignore_eos", true}};
        {
            // One request first, so that no round pays for the first touch of the weights.
            Outcome warm;
            std::mutex mutex;
            client(host, port, 1, body, warm, mutex);
            if (warm.failed) throw std::runtime_error("the warm-up request to port " + std::to_string(port) + " failed");
        }
        for (int n : clients) {
            Outcome out;
            std::mutex mutex;
            const auto start = Clock::now();
            std::vector<std::thread> running;
            for (int i = 0; i < n; ++i) {
                running.emplace_back([&] { client(host, port, requests, body, out, mutex); });
            }
            for (auto& t : running) t.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("%8d %10.2f %10.1f %12.1f %12.1f %12.1f %12.1f", n, (out.requests - out.failed) / seconds,
                        static_cast<double>(out.tokens) / seconds, percentile(out.first_token_ms, 0.5),
                        percentile(out.first_token_ms, 0.95), percentile(out.gap_ms, 1.0),
                        percentile(out.gap_ms, 0.95));
            if (own) {
                rusage usage{};
                getrusage(RUSAGE_SELF, &usage);
                std::printf(" %14.1f", static_cast<double>(usage.ru_maxrss) / 1024.0);
            }
            std::printf("%s\n", out.failed ? (" (" + std::to_string(out.failed) + " failed)").c_str() : "");
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::cerr << "plumaris-serve-bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

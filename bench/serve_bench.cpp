// plumaris-serve-bench: a completions server on the loopback address driven
// by N concurrent streaming clients; prints requests and tokens per second,
// the time to the first token (median and 95th percentile), the longest gap
// between two arrivals of one stream (and the 95th percentile of all gaps)
// and the process's peak memory, for each N asked for.
#include <CLI/CLI.hpp>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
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

// One client: `requests` streamed completions one after another.
void client(int port, int requests, const json& body, Outcome& out, std::mutex& mutex) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600, 0);
    for (int i = 0; i < requests; ++i) {
        const auto sent = Clock::now();
        double first = -1;
        Clock::time_point last;
        std::vector<double> gaps;
        httplib::Request req;
        req.method = "POST";
        req.path = "/v1/completions";
        req.body = body.dump();
        req.set_header("Content-Type", "application/json");
        req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
            const auto now = Clock::now();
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
        out.tokens += body["max_tokens"].get<long>();  // no stop texts: every request writes them all
        out.first_token_ms.push_back(first);
        out.gap_ms.insert(out.gap_ms.end(), gaps.begin(), gaps.end());
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Drive a completions server with concurrent streaming clients on loopback", "plumaris-serve-bench");
    std::string model_dir;
    std::vector<int> clients{1, 4, 16};
    int requests = 4;
    int max_tokens = 64;
    int threads = 0;
    plumaris::server::ServerOptions options;
    options.port = 0;
    std::string prompt = "星辰中我们再次哭泣";
    int prompt_repeat = 1;
    app.add_option("--model", model_dir, "Model directory")->required();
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
        plumaris::set_compute_threads(threads);
        const plumaris::RunResources loaded = plumaris::load_model_directory(model_dir);
        plumaris::server::CompletionServer server(options, nullptr);
        const int port = server.bind();
        server.set_model({loaded.model, loaded.tokenizer, loaded.device, "bench", "local"});
        std::thread serving([&] { server.serve(); });
        std::string text;
        for (int i = 0; i < prompt_repeat; ++i) text += prompt;
        long prompt_tokens = -1;  // as the server reads it
        {
            httplib::Client c("127.0.0.1", port);
            const auto r = c.Post("/tokenize", json{{"text", text}}.dump(), "application/json");
            if (r && r->status == 200) prompt_tokens = json::parse(r->body).value("count", -1L);
        }
        std::printf("%s: %.1f M parameters, %s, %d slots, %ld prompt tokens, %d tokens a request, %d requests a client\n",
                    model_dir.c_str(), static_cast<double>(loaded.model->parameter_count()) / 1e6,
                    loaded.model->stored_dtype().c_str(), options.slots, prompt_tokens, max_tokens, requests);
        std::printf("%8s %10s %10s %12s %12s %12s %12s %14s\n", "clients", "req/s", "tokens/s", "TTFT p50 ms",
                    "TTFT p95 ms", "gap max ms", "gap p95 ms", "peak RSS MiB");
        const json body = {{"prompt", text}, {"max_tokens", max_tokens}, {"stream", true}, {"seed", 1}};
        {
            // One request first, so that no round pays for the first touch of the weights.
            Outcome warm;
            std::mutex mutex;
            client(port, 1, body, warm, mutex);
        }
        for (int n : clients) {
            Outcome out;
            std::mutex mutex;
            const auto start = Clock::now();
            std::vector<std::thread> running;
            for (int i = 0; i < n; ++i) {
                running.emplace_back([&] { client(port, requests, body, out, mutex); });
            }
            for (auto& t : running) t.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("%8d %10.2f %10.1f %12.1f %12.1f %12.1f %12.1f %14.1f%s\n", n,
                        (out.requests - out.failed) / seconds, static_cast<double>(out.tokens) / seconds,
                        percentile(out.first_token_ms, 0.5), percentile(out.first_token_ms, 0.95),
                        percentile(out.gap_ms, 1.0), percentile(out.gap_ms, 0.95),
                        static_cast<double>(usage.ru_maxrss) / 1024.0,
                        out.failed ? (" (" + std::to_string(out.failed) + " failed)").c_str() : "");
            std::fflush(stdout);
        }
        server.stop();
        serving.join();
    } catch (const std::exception& e) {
        std::cerr << "plumaris-serve-bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

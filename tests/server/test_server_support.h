// What the server tests share: the demo model, a server of the test's own
// on the loopback address, and waiting for a state.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "completion_server.h"
#include "language_model.h"

namespace server_testing {

inline const std::string kModel = PLUMARIS_DEMO_MODEL;  // 4.3 M parameters, context 256
inline const std::string kPrompt = "星辰中我们再次哭泣";
// How long a test waits for a state before it calls it a hang: a bound on
// the loop, not a verdict (the checks say what was reached).
constexpr auto kGuard = std::chrono::seconds(1800);

// Loaded once for the program, on one compute thread.
inline const plumaris::RunResources& demo() {
    static const plumaris::RunResources loaded = [] {
        plumaris::set_compute_threads(1);
        return plumaris::load_model_directory(kModel);
    }();
    return loaded;
}

// Waits for `reached`, checking again after each short pause; false if it
// never comes.
template <typename Reached>
bool wait_until(Reached&& reached) {
    for (const auto asked = std::chrono::steady_clock::now(); !reached();) {
        if (std::chrono::steady_clock::now() - asked > kGuard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Holds the decoding thread after a chosen step while the gate is closed,
// so that a test sees what the server does while a request is mid-decode,
// whatever the machine's speed. The hook shares the gate's state, and a
// Release declared after the server opens the gate before the server
// stops, so a failing test never leaves the decoder held.
class StepGate {
public:
    explicit StepGate(int hold_after) : state_(std::make_shared<State>()) { state_->hold_after = hold_after; }
    std::function<void()> hook() const {
        return [state = state_] {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (++state->steps < state->hold_after) return;
            state->held = !state->open;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->open; });
            state->held = false;
        };
    }
    // Waits until the decoder is held; false if it never gets there.
    bool wait_held() const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, kGuard, [&] { return state_->held; });
    }
    void open() const { set_open(true); }
    void close() const { set_open(false); }
    int steps() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->steps;
    }
    struct Release {
        const StepGate& gate;
        ~Release() { gate.open(); }
    };

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int hold_after = 0;
        int steps = 0;
        bool open = false;
        bool held = false;
    };
    void set_open(bool open) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->open = open;
        state_->changed.notify_all();
    }
    std::shared_ptr<State> state_;
};

// A server of the test's own on 127.0.0.1, on a free port, serving the
// demo model, stopped when it goes; its log lines are kept.
class TestServer {
public:
    explicit TestServer(plumaris::server::ServerOptions options = {}) {
        options.port = 0;
        server_ = std::make_unique<plumaris::server::CompletionServer>(options, [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_ += line + "\n";
        });
        port_ = server_->bind();
        server_->set_model({demo().model, demo().tokenizer, demo().device, "demo", "local"});
        thread_ = std::thread([this] { server_->serve(); });
    }
    ~TestServer() {
        server_->stop();
        thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    httplib::Client client(int timeout_s = static_cast<int>(kGuard.count())) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(timeout_s, 0);
        return c;
    }
    std::string log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    nlohmann::json health() const {
        auto c = client();
        const auto r = c.Get("/health");
        return r ? nlohmann::json::parse(r->body) : nlohmann::json();
    }

private:
    std::unique_ptr<plumaris::server::CompletionServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string log_;
};

}  // namespace server_testing

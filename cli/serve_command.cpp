// plumaris-cli serve: the loaded model behind the completions API on HTTP.
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "commands.h"
#include "completion_server.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "model_choice.h"
#include "option_bounds.h"
#include "source_record.h"
#include "tokenization_bert.h"

namespace plumaris::cli {
namespace {

struct ServeOptions {
    std::shared_ptr<ModelChoice> model;
    server::ServerOptions server;
    std::string api_key_file;
    int threads = 0;
};

// Returns the first line without trailing blanks or a carriage return, so a file with CRLF line
// ends gives the same key: "abc \r\n" becomes "abc". Leading blanks stay. An unreadable file or an
// empty key throws.
std::string read_key_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the API key file " + path);
    std::string key;
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key.empty()) throw std::runtime_error("The API key file " + path + " has no key on its first line");
    return key;
}

// What /v1/models calls the model: the hub repository it was pulled from,
// else the variant's name or the directory's.
void name_model(server::ServedModel& served, const std::string& dir, const std::string& fallback) {
    served.id = fallback;
    if (const auto source = hub::SourceRecord::read(dir)) {
        served.id = source->repository;
        // "owner/name" gives "owner"; an id without a slash is used whole. Without a source record
        // the owner the caller set is kept.
        served.owned_by = source->repository.substr(0, source->repository.find('/'));
    }
}

}  // namespace

// The callback runs three threads: its own loads the model and then waits, `serving` answers HTTP,
// and `watcher` waits for a signal. On every return or rethrow after they are started, the
// callback first joins both.
void add_serve_command(CLI::App& app) {
    auto* cmd = app.add_subcommand("serve", "Serve a model through the completions API (POST /v1/completions) on HTTP");
    auto o = std::make_shared<ServeOptions>();
    o->model = ModelChoice::add_to(*cmd, "Model directory (config.json, weights, and vocab.txt or vocab.json with merges.txt)");
    cmd->add_option("--host", o->server.host, "Address to listen on; any but the loopback address needs an API key")
        ->capture_default_str();
    cmd->add_option("--port", o->server.port, "Port to listen on (0: any free port)")->capture_default_str();
    auto* key = cmd->add_option("--api-key", o->server.api_key,
                                "Key every request must send as 'Authorization: Bearer KEY' (visible to other users "
                                "in the process list: prefer --api-key-file)");
    // The exclusion matters because the key read from the file overwrites the one given by
    // --api-key.
    cmd->add_option("--api-key-file", o->api_key_file, "File whose first line is the API key")->excludes(key);
    cmd->add_option("--slots", o->server.slots, "Requests decoded at once")->capture_default_str();
    cmd->add_option("--queue", o->server.queue, "Requests waiting for a slot; more are answered 503")
        ->capture_default_str();
    cmd->add_option("--prompt-positions", o->server.prompt_positions,
                    "Positions of waiting prompts read through the model between two steps of the running streams: "
                    "larger gives new requests their first token sooner, smaller keeps the running streams' gaps "
                    "between tokens short")
        ->capture_default_str()
        ->check(CLI::Range(1, kMaxPromptPositions));
    cmd->add_option("--max-connections", o->server.max_connections,
                    "Connections open at once; beyond, the one idle longest is closed (503 when none is idle)")
        ->capture_default_str();
    cmd->add_option("--cors-origin", o->server.cors_origins,
                    "A web origin (scheme://host[:port]) whose pages may use the server; repeatable; '*' allows "
                    "any and needs an API key");
    cmd->add_option("--threads", o->threads, threads_flag_help())->capture_default_str()->check(CLI::Range(0, kMaxComputeThreads));
    cmd->callback([o] {
        // The directory, the name and the key are settled before any thread exists, so a failure
        // here can simply throw.
        const std::string dir = o->model->directory();
        const std::string fallback = o->model->name();
        if (!o->api_key_file.empty()) o->server.api_key = read_key_file(o->api_key_file);

        // SIGINT and SIGTERM go to one thread of ours, which stops the
        // server; every thread made from here on inherits the mask.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // sigwait needs its signals blocked in every thread, or one could be delivered elsewhere
        // with its default action and end the process. The mask must therefore be set before any
        // thread is made.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);

        // The watcher and this thread both log; the lock keeps their lines whole.
        std::mutex log_mutex;
        const auto log = [&log_mutex](const std::string& line) {
            std::lock_guard<std::mutex> lock(log_mutex);
            std::cout << line << std::endl;
        };
        server::CompletionServer server(o->server, log);
        // The port returned is the one logged below, which matters for --port 0, where the request
        // does not say which port it will be.
        const int port = server.bind();

        // Says that serving has ended. The watcher reads it both to tell our own wake-up from a
        // real signal and to stop counting down to its deadline.
        std::atomic<bool> served{false};
        std::thread watcher([&] {
            int signal = 0;
            sigwait(&signals, &signal);
            if (served) return;  // woken by ourselves after the server ended
            // Out within a second of the signal: idle keep-alive connections are not waited for.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(950);
            log(std::string("Stopping (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
            server.stop();
            while (!served && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!served) {
                // _Exit runs no destructors and flushes no streams, so the log is flushed by hand
                // first.
                std::cout.flush();
                std::_Exit(0);
            }
        });
        // Serving starts before the model is loaded; set_model hands the model over once it is
        // ready.
        std::thread serving([&] { server.serve(); });

        try {
            set_compute_threads(o->threads);
            const RunResources loaded = load_model_directory(dir);
            // name_model fills in the id, and replaces "local" when the directory has a source
            // record.
            server::ServedModel m{loaded.model, loaded.tokenizer, loaded.device, {}, "local"};
            name_model(m, dir, fallback);
            // The checkpoint loader sets a stored type only for safetensors files, so an empty one
            // is shown as the other weights file's name.
            const std::string precision = loaded.model->stored_dtype().empty() ? "pytorch_model.bin"
                                                                                : loaded.model->stored_dtype();
            char parameters[32];
            std::snprintf(parameters, sizeof parameters, "%.1f M", static_cast<double>(loaded.model->parameter_count()) / 1e6);
            // Copied now because m is moved from on the next line, while the log line still needs
            // the id.
            const std::string id = m.id;
            server.set_model(std::move(m));
            log("Serving " + id + " on http://" + o->server.host + ":" + std::to_string(port) + "/v1 (" + dir + ", " +
                parameters + " parameters, " + precision + ", context " + std::to_string(loaded.model->n_ctx()) +
                (o->server.api_key.empty() ? "" : ", API key required") + ")");
        } catch (...) {
            // Destroying a thread that is still joinable terminates the process, so a failed load
            // must stop the server and join both threads before the exception goes on.
            server.stop();
            serving.join();
            served = true;
            pthread_kill(watcher.native_handle(), SIGTERM);
            watcher.join();
            throw;
        }
        serving.join();
        // The flag must be set before the signal is sent; otherwise the watcher would take our
        // SIGTERM for a real one, log "Stopping" and call stop on a server that has already ended.
        served = true;
        pthread_kill(watcher.native_handle(), SIGTERM);  // ends its wait when no signal came
        watcher.join();
    });
}

}  // namespace plumaris::cli

// POST /v1/completions: the request read and checked against the model, its
// job handed to the scheduler, and the answer sent whole or as server-sent
// events while the job decodes.
#include <httplib.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "api_error.h"
#include "choice_text.h"
#include "completion_request.h"
#include "decode_scheduler.h"
#include "gpt2_model.h"
#include "http_connections.h"
#include "run.h"
#include "server_routes.h"
#include "token_text.h"
#include "tokenizer.h"

namespace plumaris::server {
namespace {

using nlohmann::json;

// Parsed back from the text so that the error object's shape is defined in one place.
json error_body(const ApiError& e) { return json::parse(error_body_text(e)); }

// Twelve random bytes written as two hex digits each: "cmpl-" and 24 digits, 29 characters in all.
std::string completion_id() {
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random bytes for a completion id");
    std::string id = "cmpl-";
    // Two digits and the terminating zero; %02x keeps the leading zero, so byte 10 gives "0a".
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

int64_t unix_time() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Everything that can be refused is checked before the job is submitted, so a bad request takes no
// slot. After that the handler either passes the job to stream, which returns at once and sends
// while the job decodes, or stays in the loop below until the job ends and answers whole. Failures
// leave as ApiError exceptions carrying their HTTP status.
void CompletionServer::Routes::completions(const httplib::Request& req, httplib::Response& res) {
    // The handler's own shared pointer keeps this model alive until it returns.
    const std::shared_ptr<const ServedModel> m = model();
    if (!m || !scheduler) {
        throw ApiError(503, "server_error", "", "loading", "The model is still loading; try again in a moment");
    }
    const int64_t n_ctx = m->model->n_ctx();
    const CompletionRequest request = parse_completion_request(req.body, RequestLimits{static_cast<int>(n_ctx), 16, 4});
    if (!request.model.empty() && request.model != m->id) {
        throw ApiError(404, "invalid_request_error", "model", "model_not_found",
                       "This server serves the model '" + m->id + "', not '" + request.model + "'");
    }
    // Ids sent by the client are used as they are, without passing through the tokenizer.
    std::vector<int64_t> prompt = request.prompt_ids ? *request.prompt_ids : prompt_ids(*m->tokenizer, request.prompt);
    if (request.prompt_ids) {
        const int64_t vocabulary = m->model->config().vocab_size;
        for (const int64_t id : prompt) {
            // Only the upper end needs a test: the parser has already refused negative ids.
            if (id >= vocabulary) {
                throw ApiError::invalid("prompt", "Token id " + std::to_string(id) + " lies outside the model's " +
                                                      std::to_string(vocabulary) + " tokens");
            }
        }
    }
    bool shown_prompt = true;
    if (prompt.empty()) {
        // Nothing to read: the model continues from its start token.
        const std::optional<int64_t> start = document_start_id(*m->tokenizer);
        if (!start) {
            throw ApiError::invalid("prompt", "The prompt gives no tokens and the vocabulary has no start token");
        }
        prompt = {*start};
        shown_prompt = false;
    }
    // Tested apart from the sum below, so that the number of tokens said to fit there cannot be
    // negative.
    if (static_cast<int64_t>(prompt.size()) > n_ctx) {
        throw ApiError::invalid("prompt", "The prompt has " + std::to_string(prompt.size()) +
                                              " tokens; the model's context holds " + std::to_string(n_ctx));
    }
    // Past the context every step would re-read a whole window for this
    // request inside the step the other requests share, stalling their
    // streams; so a request must fit, as the hosted API asks.
    if (static_cast<int64_t>(prompt.size()) + request.max_tokens > n_ctx) {
        // With a context of 1024, a prompt of 1000 and max_tokens of 30 need 1030 positions and
        // are refused, with 24 named as what fits. A prompt of 1024 passes the test above but
        // always ends here, since max_tokens is at least 1.
        throw ApiError(400, "invalid_request_error", "max_tokens", "context_length_exceeded",
                       "The prompt's " + std::to_string(prompt.size()) + " tokens and 'max_tokens' " +
                           std::to_string(request.max_tokens) + " exceed the model's context of " +
                           std::to_string(n_ctx) + " positions: at most " +
                           std::to_string(n_ctx - static_cast<int64_t>(prompt.size())) +
                           " new tokens fit after this prompt");
    }
    auto job = std::make_shared<DecodeJob>(prompt, request.n, request.max_tokens, request.sampling, request.seed);
    // Shutdown can also begin after this test; if the job then ends with an error, the loop below
    // answers 503 as well.
    if (stopping) throw ApiError(503, "server_error", "", "shutting_down", "The server is shutting down");
    if (!scheduler->submit(job)) {
        // Set on the response before the throw, since ApiError carries no headers.
        res.set_header("Retry-After", "1");
        throw ApiError(503, "server_is_overloaded", "", "overloaded",
                       "Every slot is decoding and the queue is full (" + std::to_string(options.slots) + " slots, " +
                           std::to_string(options.queue) + " waiting); try again shortly");
    }
    if (request.stream) {
        stream(req, res, m, request, std::move(job), shown_prompt);
        return;
    }

    JobChoices choices(*m->tokenizer, *job, shown_prompt, request.stop);
    for (;;) {
        // The received counts tell wait which ids these choices already have. The time limit
        // brings the loop round even when no token comes, so that a closed connection is noticed.
        const DecodeJob::Progress p = job->wait(choices.received(), 100);
        // Done before looking at p.ended: the last progress may bring ids along with the end, and
        // follow also finishes the texts then.
        choices.follow(p, *job);
        // Once the job has ended there is nothing left to cancel, so the answer is built without
        // asking.
        if (!p.ended && HttpConnections::client_gone()) {
            // Nobody will read the answer: the slot frees at the next step.
            job->cancel();
            int drawn = 0;
            for (std::size_t k = 0; k < choices.size(); ++k) drawn += choices.tokens(k);
            // Recorded before the throw, which skips the count at the end of the handler.
            stats_of(req)->tokens = drawn;
            throw ApiError(499, "invalid_request_error", "", "client_closed", "The client closed the connection");
        }
        if (p.ended) {
            // Tested before the general case, so that a job cut short by shutdown reads as 503 and
            // not as a decoding failure.
            if (!p.error.empty() && stopping) throw ApiError(503, "server_error", "", "shutting_down", p.error);
            if (!p.error.empty()) throw ApiError(500, "server_error", "", "decoding_failed", p.error);
            break;
        }
    }
    json out = {{"id", completion_id()}, {"object", "text_completion"}, {"created", unix_time()}, {"model", m->id}};
    json list = json::array();
    int completion_tokens = 0;
    for (std::size_t k = 0; k < choices.size(); ++k) {
        list.push_back({{"text", choices.text(k).text()},
                        {"index", k},
                        {"finish_reason", choices.finish_reason(k, request.max_tokens)},
                        {"logprobs", nullptr}});
        completion_tokens += choices.tokens(k);
    }
    out["choices"] = std::move(list);
    // A start token put in for an empty prompt is not counted as the client's.
    const int prompt_tokens = shown_prompt ? static_cast<int>(prompt.size()) : 0;
    out["usage"] = {{"prompt_tokens", prompt_tokens},
                    {"completion_tokens", completion_tokens},
                    {"total_tokens", prompt_tokens + completion_tokens}};
    stats_of(req)->tokens = completion_tokens;
    res.set_content(dump(out), "application/json");
}

// Sets up the answer and returns; the HTTP library calls the provider again and again afterwards.
// What the provider needs is therefore captured by value or through shared pointers, not by
// reference to this call's arguments. One id and one creation time in head serve all the chunks.
void CompletionServer::Routes::stream(const httplib::Request& req, httplib::Response& res,
                                      const std::shared_ptr<const ServedModel>& m, const CompletionRequest& request,
                                      std::shared_ptr<DecodeJob> job, bool shown_prompt) {
    auto stats = stats_of(req);
    auto choices = std::make_shared<JobChoices>(*m->tokenizer, *job, shown_prompt, request.stop);
    const json head = {{"id", completion_id()}, {"object", "text_completion"}, {"created", unix_time()}, {"model", m->id}};
    // Counted open until its end is sent or it is dropped, whichever comes first.
    auto open = std::make_shared<std::atomic<bool>>(true);
    open_streams += 1;
    const auto close = [this, open] {
        // Both the normal end and the release callback call close; exchange lets only the first of
        // them lower the count. The Routes object must outlive the stream, as close keeps a
        // pointer to it.
        if (open->exchange(false)) open_streams -= 1;
    };
    const int max_tokens = request.max_tokens;
    const bool include_usage = request.include_usage;
    const int prompt_tokens = shown_prompt ? static_cast<int>(job->prompt().size()) : 0;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [job, choices, head, close, stats, max_tokens, include_usage, prompt_tokens](std::size_t,
                                                                                    httplib::DataSink& sink) {
            // An event is a "data: " line followed by a blank line; the result is false when the
            // write failed.
            const auto send = [&](const json& event) {
                const std::string line = "data: " + dump(event) + "\n\n";
                return sink.write(line.data(), line.size());
            };
            const auto chunk = [&](std::size_t k, const std::string& text, const json& reason) {
                json c = head;
                c["choices"] = json::array({{{"text", text}, {"index", k}, {"finish_reason", reason}, {"logprobs", nullptr}}});
                return send(c);
            };
            // Asked on each call, since a round without new text writes nothing and would not show
            // that the client left.
            if (!sink.is_writable()) {
                job->cancel();
                return false;
            }
            const DecodeJob::Progress p = job->wait(choices->received(), 200);
            choices->follow(p, *job);
            int tokens = 0;
            for (std::size_t k = 0; k < choices->size(); ++k) {
                tokens += choices->tokens(k);
                // While the job runs, the piece leaves out what may be the start of a stop text;
                // with p.ended set, the held back rest comes too.
                const std::string piece = choices->text(k).take_piece(p.ended);
                if (!piece.empty() && !chunk(k, piece, nullptr)) {
                    job->cancel();  // the client is gone: its slot frees at the next step
                    return false;
                }
            }
            // Updated on each round, so the count is there even if the stream is dropped later.
            stats->tokens = tokens;
            // Returning true without sink.done() makes the library call the provider again.
            if (!p.ended) return true;
            if (!p.error.empty()) {
                // The status line has gone out by now, so the failure travels as an event, and the
                // chunks with finish reasons are left out.
                send(error_body(ApiError(500, "server_error", "", "decoding_ended", p.error)));
            } else {
                // Each choice's reason comes in a chunk of its own with empty text, after all its
                // pieces.
                for (std::size_t k = 0; k < choices->size(); ++k) chunk(k, "", choices->finish_reason(k, max_tokens));
                if (include_usage) {
                    // The usage, once, in a last chunk without choices.
                    json u = head;
                    u["choices"] = json::array();
                    u["usage"] = {{"prompt_tokens", prompt_tokens},
                                  {"completion_tokens", tokens},
                                  {"total_tokens", prompt_tokens + tokens}};
                    send(u);
                }
            }
            static const std::string done = "data: [DONE]\n\n";
            // Sent after an error too, so a client waiting for this mark stops reading in both
            // cases.
            sink.write(done.data(), done.size());
            sink.done();
            close();
            return true;
        },
        [job, close](bool) {
            // Runs when the library lets go of the response, which also covers a connection
            // dropped between two calls of the provider.
            job->cancel();
            close();
        });
}

}  // namespace plumaris::server

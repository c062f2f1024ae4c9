// The completions server on the loopback address, with the demo model: the
// shapes clients read, the same samples as plumaris-cli generate, streaming,
// stop texts, every documented error, the key, the queue, a client that
// goes away, and shutdown on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "choice_text.h"
#include "completion_request.h"
#include "completion_server.h"
#include "api_error.h"
#include "fixtures.h"
#include "language_model.h"
#include "run.h"
#include "text_assembly.h"
#include "token_text.h"
#include "unicode_text.h"
#include "load_tokenizer.h"
#include "test_server_support.h"
#include "tokenization_bert.h"

namespace {

using namespace server_testing;

using nlohmann::json;
using plumaris::server::CompletionServer;
using plumaris::server::ServerOptions;
using Clock = std::chrono::steady_clock;




// Throws only when no usable answer came: a failed connection, or a body that is not JSON. An HTTP
// error such as 503 is returned like a success, so callers that care must pass `status`, which is
// left untouched if the request itself fails.
json post(const TestServer& s, const json& body, int* status = nullptr, const httplib::Headers& headers = {}) {
    auto c = s.client();
    const auto r = c.Post("/v1/completions", headers, body.dump(), "application/json");
    if (!r) throw std::runtime_error("no answer: " + httplib::to_string(r.error()));
    if (status) *status = r->status;
    return json::parse(r->body);
}

// The events of a streamed completion, read as they come; `keep_reading`
// returning false drops the connection.
struct Streamed {
    // The parsed events in order of arrival; the closing [DONE] is recorded in `done` and not
    // here.
    std::vector<json> chunks;
    bool done = false;  // data: [DONE] came
    // Stays 0 when the request ends in an error, which includes a connection dropped by
    // keep_reading.
    int status = 0;
};
// Takes the body by value, so the caller's copy keeps its plain form and can be posted again
// without "stream".
Streamed stream(const TestServer& s, json body, const std::function<bool(const Streamed&)>& keep_reading = nullptr) {
    body["stream"] = true;
    Streamed out;
    std::string buffer;
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/completions";
    req.body = body.dump();
    req.set_header("Content-Type", "application/json");
    // Network blocks need not line up with events, so bytes collect in `buffer` until a blank line
    // closes an event. A block holding one whole event and the first two bytes of the next adds
    // one chunk and leaves those two bytes for the next call.
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        buffer.append(data, size);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
            if (event == "data: [DONE]") {
                out.done = true;
            } else {
                // Skips the six characters of "data: " that the check above expects.
                out.chunks.push_back(json::parse(event.substr(6)));
            }
        }
        // Returning false makes httplib cancel the request. The question is put once per network
        // block, not once per event, so `out` may already hold more chunks than the callback was
        // waiting for.
        return !keep_reading || keep_reading(out);
    };
    auto c = s.client();
    const auto r = c.send(req);
    if (r) out.status = r->status;
    return out;
}

// The samples plumaris-cli generate writes for the same settings.
std::vector<std::string> cli_samples(const std::string& flags) {
    plumaris::testing::TempDir dir;
    const std::string command = std::string(PLUMARIS_CLI) + " generate --model " + kModel + " " + flags + " >" +
                                (dir / "out") + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string out = plumaris::testing::read_file(dir / "out");
    std::vector<std::string> samples;
    const std::regex banner("=+ SAMPLE \\d+ =+\n\n");
    // Submatch -1 makes the iterator yield the text between banners. The first piece is whatever
    // stands before the first banner, so the loop starts by stepping over it; output with no
    // banner at all is one such piece and gives an empty result.
    std::sregex_token_iterator it(out.begin(), out.end(), banner, -1), end;
    for (++it; it != end; ++it) samples.push_back(it->str());
    // The last sample has no banner after it but a closing line of 80 equals signs, so it is cut
    // where the last such run begins.
    if (!samples.empty()) samples.back() = samples.back().substr(0, samples.back().rfind(std::string(80, '=')));
    for (auto& sample : samples) sample.pop_back();  // the line feed after each text
    return samples;
}

std::string prompt_text(const std::string& prompt) {
    const auto& t = *demo().tokenizer;
    return plumaris::sample_text(t, plumaris::prompt_ids(t, prompt));
}

TEST(Server, AnswersInTheShapesClientsRead) {
    TestServer s;
    auto c = s.client();
    auto health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(json::parse(health->body)["status"], "ok");
    auto models = c.Get("/v1/models");
    ASSERT_TRUE(models);
    const json list = json::parse(models->body);
    EXPECT_EQ(list["object"], "list");
    ASSERT_EQ(list["data"].size(), 1u);
    EXPECT_EQ(list["data"][0]["id"], "demo");
    EXPECT_EQ(list["data"][0]["owned_by"], "local");
    EXPECT_EQ(list["data"][0]["context_length"], 256);
    // One model by its id (the clients' models.retrieve), and another refused.
    const auto one = c.Get("/v1/models/demo");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(json::parse(one->body), list["data"][0]);
    const auto other = c.Get("/v1/models/gpt-4");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    EXPECT_EQ(json::parse(other->body)["error"]["code"], "model_not_found");

    int status = 0;
    const json r = post(s, {{"model", "demo"}, {"prompt", kPrompt}, {"max_tokens", 5}, {"n", 2}, {"seed", 1}}, &status);
    ASSERT_EQ(status, 200) << r;
    EXPECT_EQ(r["object"], "text_completion");
    EXPECT_EQ(r["model"], "demo");
    EXPECT_EQ(r["id"].get<std::string>().rfind("cmpl-", 0), 0u);
    EXPECT_TRUE(r["created"].is_number_integer());
    ASSERT_EQ(r["choices"].size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(r["choices"][k]["index"], k);
        EXPECT_EQ(r["choices"][k]["finish_reason"], "length");
        EXPECT_TRUE(r["choices"][k]["logprobs"].is_null());
        EXPECT_FALSE(r["choices"][k]["text"].get<std::string>().empty());
    }
    EXPECT_EQ(r["usage"]["prompt_tokens"], 9);
    EXPECT_EQ(r["usage"]["completion_tokens"], 10);
    EXPECT_EQ(r["usage"]["total_tokens"], 19);
    // One line per request, without the prompt (written once the answer is sent).
    const auto asked = Clock::now();
    while (s.log().find("POST /v1/completions") == std::string::npos && Clock::now() - asked < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string log = s.log();
    EXPECT_NE(log.find("POST /v1/completions 200 10 tokens"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /v1/models 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("星辰"), std::string::npos) << log;
}

// The choices are the samples plumaris-cli generate writes with the same
// prompt, seed and settings (after the prompt's own text), for both
// samplers, alone and while other requests share the decoding steps.
TEST(Server, ChoicesAreTheSamplesOfTheCommandLine) {
    // One group of settings written twice, as JSON fields for the server and as flags for the
    // program. The two must be changed together, or the comparison sets different samplings side
    // by side.
    struct Case {
        json settings;
        std::string flags;
    };
    // The first case gives no settings on either side, so it also checks that the defaults of the
    // two agree.
    const std::vector<Case> cases = {
        {json::object(), ""},
        {{{"temperature", 1.5}, {"top_k", 0}, {"top_p", 0.9}, {"repetition_penalty", 1.3}},
         "--temperature 1.5 --top-k 0 --top-p 0.9 --repetition-penalty 1.3"},
        {{{"sampler", "cached"}, {"top_k", 20}}, "--fast --top-k 20"},
    };
    TestServer s;
    for (const Case& k : cases) {
        json body = {{"prompt", kPrompt}, {"max_tokens", 30}, {"n", 3}, {"seed", 42}};
        body.update(k.settings);
        const std::vector<std::string> expected =
            cli_samples("--prompt " + kPrompt + " --length 30 --samples 3 --seed 42 --threads 1 " + k.flags);
        // Stops here if the output was not cut into three samples, because expected[i] is read
        // below without a bounds check.
        ASSERT_EQ(expected.size(), 3u) << k.flags;
        // Four copies at once: they share steps with each other.
        std::vector<std::future<json>> answers;
        // The tasks capture `body` and `s` by reference. That holds because `answers` is declared
        // after both, and the future of a std::async task waits for it on destruction, even when
        // an ASSERT leaves the test early.
        for (int copy = 0; copy < 4; ++copy) answers.push_back(std::async(std::launch::async, [&] { return post(s, body); }));
        for (auto& answer : answers) {
            const json r = answer.get();
            ASSERT_EQ(r["choices"].size(), 3u) << r;
            for (int i = 0; i < 3; ++i) {
                // Choice i must equal sample i, so the order of the choices is tested as well as
                // their text.
                EXPECT_EQ(prompt_text(kPrompt) + r["choices"][i]["text"].get<std::string>(), expected[i]) << k.flags;
            }
        }
    }
    // Another seed, other samples.
    const json a = post(s, {{"prompt", kPrompt}, {"max_tokens", 30}, {"seed", 1}});
    const json b = post(s, {{"prompt", kPrompt}, {"max_tokens", 30}, {"seed", 2}});
    EXPECT_NE(a["choices"][0]["text"], b["choices"][0]["text"]);
}

// Streamed, each choice's pieces make up the text the plain answer gives,
// then each choice ends with its reason, then [DONE]. Pieces go out as the
// tokens are drawn: with the decoder held at its fifth step of twenty, the
// client already has text (a reader that falls behind gets several tokens'
// text in one piece).
TEST(Server, StreamsTheSameTextPieceByPiece) {
    StepGate gate(5);
    ServerOptions o;
    o.after_step = gate.hook();
    TestServer s(o);
    const StepGate::Release release{gate};
    const json body = {{"prompt", kPrompt}, {"max_tokens", 20}, {"n", 2}, {"seed", 9}};
    std::atomic<int> pieces_so_far{0};
    auto streaming = std::async(std::launch::async, [&] {
        return stream(s, body, [&](const Streamed& so_far) {
            int pieces = 0;
            for (const json& chunk : so_far.chunks) pieces += !chunk["choices"][0]["text"].get<std::string>().empty();
            pieces_so_far = pieces;
            return true;
        });
    });
    ASSERT_TRUE(gate.wait_held());
    EXPECT_TRUE(wait_until([&] { return pieces_so_far > 0; })) << "no text came while the decoder was held";
    gate.open();
    const Streamed streamed = streaming.get();
    const json plain = post(s, body);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(streamed.done);
    std::vector<std::string> texts(2);
    std::vector<std::string> reasons(2);
    for (const json& chunk : streamed.chunks) {
        EXPECT_EQ(chunk["object"], "text_completion");
        EXPECT_EQ(chunk["id"], streamed.chunks[0]["id"]);
        ASSERT_EQ(chunk["choices"].size(), 1u);
        const json& choice = chunk["choices"][0];
        const int k = choice["index"];
        EXPECT_TRUE(reasons[k].empty()) << "a piece after the end of choice " << k;
        texts[k] += choice["text"].get<std::string>();
        if (!choice["finish_reason"].is_null()) reasons[k] = choice["finish_reason"];
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(texts[k], plain["choices"][k]["text"]);
        EXPECT_EQ(reasons[k], "length");
    }
}

// A prompt given as token ids is the prompt those ids spell: the same
// choices as the text; and a stream asked to include the usage ends with
// one chunk without choices that holds the plain answer's usage.
TEST(Server, TakesTokenIdsAndReportsTheUsageOfAStream) {
    TestServer s;
    const json body = {{"prompt", kPrompt}, {"max_tokens", 12}, {"n", 2}, {"seed", 4}};
    const json plain = post(s, body);
    json by_ids = body;
    by_ids["prompt"] = plumaris::prompt_ids(*demo().tokenizer, kPrompt);
    const json from_ids = post(s, by_ids);
    EXPECT_EQ(from_ids["choices"], plain["choices"]);
    EXPECT_EQ(from_ids["usage"], plain["usage"]);

    json with_usage = body;
    with_usage["stream_options"] = {{"include_usage", true}};
    const Streamed streamed = stream(s, with_usage);
    ASSERT_TRUE(streamed.done);
    ASSERT_FALSE(streamed.chunks.empty());
    const json& last = streamed.chunks.back();
    EXPECT_TRUE(last["choices"].empty()) << last;
    EXPECT_EQ(last["usage"], plain["usage"]);
    for (std::size_t i = 0; i + 1 < streamed.chunks.size(); ++i) {
        EXPECT_FALSE(streamed.chunks[i].contains("usage")) << i;
    }
    const Streamed without = stream(s, body);
    EXPECT_FALSE(without.chunks.back().contains("usage"));
}

// /tokenize gives the ids and pieces the model reads of a text (the ids
// a completion's prompt becomes), and refuses a body without a text.
TEST(Server, TokenizesAsTheModelReads) {
    TestServer s;
    auto c = s.client();
    const auto r = c.Post("/tokenize", json({{"text", kPrompt}}).dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json t = json::parse(r->body);
    EXPECT_EQ(t["ids"], json(plumaris::prompt_ids(*demo().tokenizer, kPrompt)));
    EXPECT_EQ(t["pieces"], json(demo().tokenizer->tokenize(kPrompt)));
    EXPECT_EQ(t["count"], t["ids"].size());
    EXPECT_EQ(t["context_length"], 256);
    for (const std::string bad : {"{\"text\": 5}", "[1]", "{", "{}"}) {
        const auto refused = c.Post("/tokenize", bad, "application/json");
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->status, 400) << bad << ": " << refused->body;
    }
}

// A stop text ends a choice where it begins, plain and streamed.
TEST(Server, StopTextsEndAChoice) {
    TestServer s;
    const json free_body = {{"prompt", kPrompt}, {"max_tokens", 40}, {"seed", 3}};
    const std::string free_text = post(s, free_body)["choices"][0]["text"];
    ASSERT_GT(free_text.size(), 12u);
    // A stop text from the middle of what the choice would write (whole characters).
    std::size_t at = 9;
    while ((static_cast<unsigned char>(free_text[at]) & 0xC0) == 0x80) ++at;
    std::size_t end = at + 1;
    while (end < free_text.size() && (static_cast<unsigned char>(free_text[end]) & 0xC0) == 0x80) ++end;
    const std::string stop = free_text.substr(at, end - at);
    const std::size_t first = free_text.find(stop);
    json body = free_body;
    body["stop"] = json::array({"never there", stop});
    const json r = post(s, body);
    EXPECT_EQ(r["choices"][0]["text"], free_text.substr(0, first));
    EXPECT_EQ(r["choices"][0]["finish_reason"], "stop");
    // The decoder may draw a few tokens more before the request's thread
    // finds the stop text and ends the choice: counted, never sent.
    EXPECT_LE(r["usage"]["completion_tokens"].get<int>(), 40);
    const Streamed streamed = stream(s, body);
    std::string text;
    for (const json& chunk : streamed.chunks) text += chunk["choices"][0]["text"].get<std::string>();
    EXPECT_EQ(text, free_text.substr(0, first));
    EXPECT_EQ(streamed.chunks.back()["choices"][0]["finish_reason"], "stop");
}

TEST(ChoiceText, HoldsBackWhatMayStartAStopText) {
    const auto& t = *demo().tokenizer;
    const std::vector<int64_t> prompt = plumaris::prompt_ids(t, "天");
    plumaris::server::ChoiceText text(t, prompt, true, {"我们再"});
    text.append(plumaris::prompt_ids(t, "中我"));
    EXPECT_EQ(text.take_piece(false), "中");  // 我 may begin 我们再
    text.append(plumaris::prompt_ids(t, "们"));
    // 我们 is still only a beginning of the stop text, so nothing more may be handed out.
    EXPECT_EQ(text.take_piece(false), "");
    // Completes 我们再 with one character to spare. The text must end before the stop text, so
    // neither the held 我们 nor the trailing 次 appears in it.
    text.append(plumaris::prompt_ids(t, "再次"));
    EXPECT_TRUE(text.stopped());
    EXPECT_EQ(text.text(), "中");
    EXPECT_EQ(text.take_piece(false), "");
    plumaris::server::ChoiceText free(t, prompt, true, {"我们再"});
    free.append(plumaris::prompt_ids(t, "中我"));
    // Takes 中 out of the way, so the next call shows just the 我 that was held back.
    free.take_piece(false);
    EXPECT_EQ(free.take_piece(true), "我");  // the end hands out the rest
}

// A byte-level BPE choice whose tokens split characters: every piece is
// whole characters, the pieces make the text, and a character the last
// token leaves incomplete ends the finished text as U+FFFD.
TEST(ChoiceText, ByteLevelPiecesAreWholeCharacters) {
    const std::unique_ptr<plumaris::Tokenizer> t =
        plumaris::load_tokenizer(plumaris::testing::fixture("gpt2_tokenizer"));
    const std::string drawn = "雨夜🙂，";
    const std::vector<int64_t> ids = t->encode(drawn);
    plumaris::server::ChoiceText text(*t, t->encode("The"), true, {});
    std::string pieces;
    for (const int64_t id : ids) {
        text.append({id});
        const std::string piece = text.take_piece(false);
        EXPECT_EQ(plumaris::find_invalid_utf8(piece), std::string::npos);
        EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos);
        pieces += piece;
    }
    text.finish();
    pieces += text.take_piece(true);
    EXPECT_EQ(pieces, drawn);
    EXPECT_EQ(text.text(), drawn);

    plumaris::server::ChoiceText cut(*t, t->encode("The"), true, {});
    cut.append({t->encode("雨").front()});
    EXPECT_EQ(cut.take_piece(false), "");
    cut.finish();
    EXPECT_EQ(cut.take_piece(true), "\xEF\xBF\xBD");
}

// Every documented error: the status, the parameter named, the error
// object's shape; the server goes on serving after each.
TEST(Server, AnswersBadRequestsWithTheDocumentedErrors) {
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string param;  // "" for none
    };
    const std::string big(1100000, 'a');
    const std::string long_prompt = [] {
        std::string p;
        for (int i = 0; i < 300; ++i) p += "天";
        return p;
    }();
    const std::vector<Case> cases = {
        {"malformed JSON", "{\"prompt\": ", 400, ""},
        {"not an object", "[1, 2]", 400, ""},
        {"invalid UTF-8", "{\"prompt\": \"\xff\xfe\"}", 400, ""},
        {"number beyond a double", R"({"prompt": "天", "temperature": 1e999})", 400, ""},
        {"prompt of a wrong type", R"({"prompt": 5})", 400, "prompt"},
        {"max_tokens negative", R"({"prompt": "天", "max_tokens": -1})", 400, "max_tokens"},
        {"max_tokens huge", R"({"prompt": "天", "max_tokens": 100000000000})", 400, "max_tokens"},
        {"max_tokens a string", R"({"prompt": "天", "max_tokens": "5"})", 400, "max_tokens"},
        {"n too large", R"({"prompt": "天", "n": 17})", 400, "n"},
        {"temperature negative", R"({"prompt": "天", "temperature": -1})", 400, "temperature"},
        {"seed negative", R"({"prompt": "天", "seed": -3})", 400, "seed"},
        {"five stop texts", R"({"prompt": "天", "stop": ["a","b","c","d","e"]})", 400, "stop"},
        {"unknown sampler", R"({"prompt": "天", "sampler": "beam"})", 400, "sampler"},
        {"logprobs", R"({"prompt": "天", "logprobs": 2})", 400, "logprobs"},
        {"echo", R"({"prompt": "天", "echo": true})", 400, "echo"},
        {"suffix", R"({"prompt": "天", "suffix": "end"})", 400, "suffix"},
        {"best_of above n", R"({"prompt": "天", "best_of": 3})", 400, "best_of"},
        {"chat messages", R"({"messages": [{"role": "user", "content": "hi"}]})", 400, "messages"},
        {"another model", R"({"prompt": "天", "model": "gpt-4"})", 404, "model"},
        {"prompt longer than the context", json({{"prompt", long_prompt}}).dump(), 400, "prompt"},
        {"cached sampler past the context", R"({"prompt": "天", "sampler": "cached", "max_tokens": 256})", 400,
         "max_tokens"},
        {"standard sampler past the context", R"({"prompt": "天地", "max_tokens": 255})", 400, "max_tokens"},
        {"prompt and max_tokens that fill the context", R"({"prompt": "天地", "max_tokens": 254})", 200, ""},
        {"body over 1 MiB", json({{"prompt", big}}).dump(), 413, ""},
        {"presence_penalty", R"({"prompt": "天", "presence_penalty": 0.5})", 400, "presence_penalty"},
        {"frequency_penalty", R"({"prompt": "天", "frequency_penalty": -1})", 400, "frequency_penalty"},
        {"frequency_penalty a string", R"({"prompt": "天", "frequency_penalty": "0"})", 400, "frequency_penalty"},
        {"logit_bias", R"({"prompt": "天", "logit_bias": {"5": 10}})", 400, "logit_bias"},
        {"stream_options without stream", R"({"prompt": "天", "stream_options": {"include_usage": true}})", 400,
         "stream_options"},
        {"include_usage not a boolean", R"({"prompt": "天", "stream": true, "stream_options": {"include_usage": 1}})",
         400, "stream_options"},
        {"an empty list of ids", R"({"prompt": []})", 400, "prompt"},
        {"a negative id", R"({"prompt": [5, -1]})", 400, "prompt"},
        {"an id past the vocabulary", R"({"prompt": [5, 99999999]})", 400, "prompt"},
        {"neutral penalties and bias change nothing",
         R"({"prompt": "天", "max_tokens": 2, "frequency_penalty": 0, "logit_bias": {}})", 200, ""},
        {"unknown fields are ignored", R"({"prompt": "天", "max_tokens": 2, "user": "x", "presence_penalty": 0})", 200, ""},
        {"an empty prompt continues from nothing", R"({"prompt": "", "max_tokens": 3})", 200, ""},
        {"no prompt at all", R"({"max_tokens": 3})", 200, ""},
    };
    TestServer s;
    auto c = s.client();
    for (const Case& k : cases) {
        const auto r = c.Post("/v1/completions", k.body, "application/json");
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
        const json answer = json::parse(r->body);
        if (k.status == 200) {
            EXPECT_EQ(answer["choices"].size(), 1u) << k.name;
            continue;
        }
        ASSERT_TRUE(answer.contains("error")) << k.name;
        const json& e = answer["error"];
        EXPECT_FALSE(e["message"].get<std::string>().empty()) << k.name;
        EXPECT_TRUE(e["type"].is_string()) << k.name;
        EXPECT_TRUE(e.contains("code")) << k.name;
        if (k.param.empty()) {
            EXPECT_TRUE(e["param"].is_null()) << k.name << ": " << e;
        } else {
            EXPECT_EQ(e["param"], k.param) << k.name;
        }
    }
    const auto chat = c.Post("/v1/chat/completions", "{}", "application/json");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 404);
    EXPECT_NE(json::parse(chat->body)["error"]["message"].get<std::string>().find("text completion"), std::string::npos);
    const auto nowhere = c.Get("/v2/nothing");
    ASSERT_TRUE(nowhere);
    EXPECT_EQ(nowhere->status, 404);
    EXPECT_TRUE(json::parse(nowhere->body).contains("error"));
    int status = 0;
    post(s, {{"prompt", kPrompt}, {"max_tokens", 2}}, &status);
    EXPECT_EQ(status, 200);
}

TEST(Server, AskedForAKeyAnswersOnlyRequestsThatCarryIt) {
    ServerOptions o;
    o.api_key = "s3cret-key";
    TestServer s(o);
    const json body = {{"prompt", kPrompt}, {"max_tokens", 2}};
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 401},
        {{{"Authorization", "Bearer wrong"}}, 401},
        {{{"Authorization", "Bearer s3cret-ke"}}, 401},
        {{{"Authorization", "Bearer s3cret-key2"}}, 401},
        {{{"Authorization", "s3cret-key"}}, 401},
        {{{"Authorization", "Bearer s3cret-key"}}, 200},
    };
    for (const Case& k : cases) {
        int status = 0;
        const json r = post(s, body, &status, k.headers);
        EXPECT_EQ(status, k.status) << r;
        if (k.status == 401) { EXPECT_EQ(r["error"]["type"], "authentication_error"); }
    }
    auto c = s.client();
    EXPECT_EQ(c.Get("/v1/models")->status, 401);
    EXPECT_EQ(s.log().find("s3cret"), std::string::npos) << s.log();
}

TEST(Server, RefusesToListenBeyondTheMachineWithoutAKey) {
    ServerOptions o;
    o.host = "0.0.0.0";
    try {
        CompletionServer server(o, nullptr);
        // Reached only if the constructor did not throw. The refusal is expected on construction,
        // before bind() is called.
        FAIL() << "listening on 0.0.0.0 without a key was allowed";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("without an API key"), std::string::npos) << e.what();
    }
    o.api_key = "k";
    EXPECT_NO_THROW(CompletionServer(o, nullptr));
}

// Beyond the slots and the queue: 503 with Retry-After, at once: the
// refusal comes while the decoder is held mid-request, so it waited for no
// slot.
TEST(Server, AFullQueueAnswers503) {
    StepGate gate(2);
    ServerOptions o;
    o.slots = 1;
    o.queue = 1;
    o.after_step = gate.hook();
    TestServer s(o);
    const StepGate::Release release{gate};
    const json long_body = {{"prompt", kPrompt}, {"max_tokens", 100}};
    auto c = s.client();
    const auto load_is = [&](int decoding, int waiting) {
        return wait_until([&] {
            const json h = json::parse(c.Get("/health")->body);
            return h["decoding"] == decoding && h["waiting"] == waiting;
        });
    };
    auto decoding = std::async(std::launch::async, [&] { return post(s, long_body); });
    ASSERT_TRUE(gate.wait_held());
    ASSERT_TRUE(load_is(1, 0));
    auto waiting = std::async(std::launch::async, [&] { return post(s, long_body); });
    ASSERT_TRUE(load_is(1, 1));
    const auto r = c.Post("/v1/completions", json({{"prompt", kPrompt}, {"max_tokens", 2}}).dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(r->get_header_value("Retry-After"), "1");
    EXPECT_EQ(json::parse(r->body)["error"]["code"], "overloaded");
    EXPECT_EQ(json::parse(r->body)["error"]["type"], "server_is_overloaded");
    EXPECT_EQ(gate.steps(), 2);  // answered while the first request was held mid-decode
    gate.open();
    EXPECT_EQ(decoding.get()["choices"][0]["finish_reason"], "length");  // both finish
    EXPECT_EQ(waiting.get()["choices"][0]["finish_reason"], "length");
}

// A client that goes away mid-stream gives its slot back: with one slot
// and no queue, the next request is served, not refused. The decoder is
// held after the first of 240 steps (before the client can have read
// anything) until the server has ended the stream it was writing, so the
// slot is freed long before the stream's end.
TEST(Server, AClientThatLeavesMidStreamFreesItsSlot) {
    StepGate gate(1);
    ServerOptions o;
    o.slots = 1;
    o.queue = 0;
    o.after_step = gate.hook();
    TestServer s(o);
    const StepGate::Release release{gate};
    auto leaving = std::async(std::launch::async, [&] {
        return stream(s, {{"prompt", kPrompt}, {"max_tokens", 240}},
                      [](const Streamed& so_far) { return so_far.chunks.empty(); });
    });
    ASSERT_TRUE(gate.wait_held());
    const Streamed left = leaving.get();
    EXPECT_FALSE(left.done);
    // The server sees the client gone and ends the request while the
    // decoder still holds the job: its log line comes.
    EXPECT_TRUE(wait_until([&] { return s.log().find("POST /v1/completions") != std::string::npos; })) << s.log();
    gate.open();
    auto c = s.client();
    EXPECT_TRUE(wait_until([&] { return json::parse(c.Get("/health")->body)["decoding"] == 0; }));
    int status = 0;
    post(s, {{"prompt", kPrompt}, {"max_tokens", 2}}, &status);
    EXPECT_EQ(status, 200);
    std::smatch m;
    const std::string log = s.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("POST /v1/completions \\d+ (\\d+) tokens"))) << log;
    EXPECT_LT(std::stoi(m[1]), 240) << log;
}

// A client that asks for a long stream and reads none of it does not hold
// up the others: they are answered while its stream is still being decoded,
// so they did not wait for its reader. The decoder steps only while one of
// them is asking (about 33 of the stream's 200 steps).
TEST(Server, ASlowReaderDoesNotStallTheOthers) {
    StepGate gate(1);
    ServerOptions o;
    o.slots = 2;
    o.after_step = gate.hook();
    TestServer s(o);
    const StepGate::Release release{gate};
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const int small = 4096;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(s.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string body = json({{"prompt", kPrompt}, {"max_tokens", 200}, {"n", 8}, {"stream", true}}).dump();
    const std::string request = "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    auto c = s.client();
    const auto decoding = [&] { return json::parse(c.Get("/health")->body)["decoding"].get<int>(); };
    ASSERT_TRUE(gate.wait_held());
    for (int i = 0; i < 3; ++i) {
        int status = 0;
        gate.open();
        post(s, {{"prompt", kPrompt}, {"max_tokens", 10}}, &status);
        gate.close();
        EXPECT_EQ(status, 200);
    }
    // The unread stream is still being decoded (the held decoder has let
    // go of the last answered request once its count reads 1).
    EXPECT_TRUE(wait_until([&] { return decoding() == 1; })) << decoding();
    close(sock);
}

// plumaris-cli serve as a user runs it: the ready line, /health with the
// options given, then SIGTERM ends a stream under way rather than waiting
// for it: the stream's last events say the server is shutting down, then
// [DONE], and the process exits 0.
TEST(Serve, StopsCleanlyOnSigterm) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(PLUMARIS_CLI, PLUMARIS_CLI, "serve", "--model", kModel.c_str(), "--port", "0", "--threads", "1",
              "--prompt-positions", "3", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[1024];
    int port = 0;
    while (port == 0 && std::fgets(line, sizeof line, lines) != nullptr) {
        std::cmatch m;
        if (std::regex_search(line, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/v1"))) port = std::stoi(m[1]);
    }
    ASSERT_GT(port, 0);
    httplib::Client c("127.0.0.1", port);
    const auto health = c.Get("/health");
    ASSERT_EQ(health->status, 200);
    EXPECT_EQ(json::parse(health->body)["threads"], 1);  // --threads reaches the compute (the tests' default is 2)
    EXPECT_EQ(json::parse(health->body)["prompt_positions"], 3);  // --prompt-positions reaches the scheduler
    // A stream under way when the signal comes.
    std::string events;
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/completions";
    req.body = json({{"prompt", kPrompt}, {"max_tokens", 240}, {"n", 16}, {"stream", true}}).dump();
    std::mutex mutex;
    std::condition_variable first_event;
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        events.append(data, size);
        first_event.notify_all();
        return true;
    };
    auto streaming = std::async(std::launch::async, [&] { return c.send(req); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(first_event.wait_for(lock, kGuard, [&] { return !events.empty(); }));
    }
    kill(pid, SIGTERM);
    int raw = 0;
    waitpid(pid, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    streaming.wait();
    EXPECT_EQ(events.find("\"finish_reason\":\"length\""), std::string::npos) << "the stream ended before the signal";
    EXPECT_NE(events.find("shutting down"), std::string::npos) << events.substr(events.size() > 300 ? events.size() - 300 : 0);
    EXPECT_NE(events.find("data: [DONE]"), std::string::npos);
    fclose(lines);
}

TEST(Serve, RefusesAnOpenAddressWithoutAKey) {
    plumaris::testing::TempDir dir;
    const std::string command = std::string(PLUMARIS_CLI) + " serve --model " + kModel +
                                " --host 0.0.0.0 --port 0 >/dev/null 2>" + (dir / "err");
    // std::system returns a wait status, from which WEXITSTATUS takes the exit code. The call
    // returns only because the program refuses to start; a server that went on to listen would
    // block the test here.
    const int raw = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(plumaris::testing::read_file(dir / "err").find("without an API key"), std::string::npos);
}

}  // namespace

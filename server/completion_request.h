// A POST /v1/completions body read and checked: every parameter the server
// honours, with its default, or an ApiError naming the parameter at fault.
// Unknown fields are ignored, as clients send extras.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sampling_settings.h"

namespace plumaris::server {

struct CompletionRequest {
    std::string model;                 // empty: the loaded model
    std::string prompt;                // may be empty: the model continues from nothing
    std::optional<std::vector<int64_t>> prompt_ids;  // the prompt given as token ids instead
    int max_tokens = 16;               // new tokens per choice
    int n = 1;                         // choices
    std::optional<uint64_t> seed;      // none: a new seed for every request
    std::vector<std::string> stop;     // up to 4 texts that end a choice where they begin
    bool stream = false;               // server-sent events, a chunk per token
    bool include_usage = false;        // stream_options.include_usage: a last chunk with the usage
    SamplingSettings sampling;         // temperature, top_p, top_k, repetition_penalty, sampler
};

// Limits the parameters are checked against.
struct RequestLimits {
    int max_tokens = 1024;  // the model's context
    int max_n = 16;
    int max_stop = 4;
};

// Reads `body` (JSON). Throws ApiError (400) for malformed JSON, a wrong
// type, a value out of range and the parameters the server cannot honour
// (logprobs, echo, suffix, best_of above n, chat messages).
CompletionRequest parse_completion_request(const std::string& body, const RequestLimits& limits);

// A request body that must be a JSON object; throws ApiError (400,
// invalid_json) saying why it is not.
nlohmann::json parse_json_object(const std::string& body);

}  // namespace plumaris::server

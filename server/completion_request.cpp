/*
 * Reads a completion request's JSON text into a CompletionRequest, throwing an ApiError at the
 * first fault it meets. The body must parse to an object, then the parameters that cannot be
 * honoured are refused, then each remaining field is read by a small helper that checks presence,
 * type and range in that order. A null top-level field is treated like an absent one. The sampling
 * settings are gathered last and passed through effective_sampling as a whole, so the caller
 * receives values ready for a decoding job.
 */
#include "completion_request.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "api_error.h"

namespace plumaris::server {
namespace {

using nlohmann::json;

// The presence test comes first because at throws for a missing key.
bool present(const json& body, const char* name) { return body.contains(name) && !body.at(name).is_null(); }

// Reads a whole number from low to high, both included. The fallback is returned as it stands,
// without the range check.
int64_t integer(const json& body, const char* name, int64_t fallback, int64_t low, int64_t high) {
    if (!present(body, name)) return fallback;
    const json& v = body.at(name);
    if (!v.is_number_integer()) throw ApiError::invalid(name, std::string("'") + name + "' must be an integer");
    // The JSON library keeps non-negative integers as unsigned. One above the int64_t maximum
    // would turn negative in the conversion below, 2^64 - 1 into -1 for instance, and the message
    // would name a number the client never sent.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw ApiError::invalid(name, std::string("'") + name + "' must be at most " + std::to_string(high));
    }
    const int64_t x = v.get<int64_t>();
    if (x < low || x > high) {
        throw ApiError::invalid(name, std::string("'") + name + "' must be from " + std::to_string(low) + " to " +
                                          std::to_string(high) + ", not " + std::to_string(x));
    }
    return x;
}

// A sampling setting: a number within the record's bounds, refused in the
// command line's words.
double setting(const json& body, const SettingBounds& bounds, double fallback) {
    if (!present(body, bounds.key)) return fallback;
    const json& v = body.at(bounds.key);
    if (!v.is_number()) throw ApiError::invalid(bounds.key, std::string("'") + bounds.key + "' must be a number");
    const std::string wrong = out_of_bounds(bounds, v.get<double>());
    if (!wrong.empty()) throw ApiError::invalid(bounds.key, std::string("'") + bounds.key + "': " + wrong);
    return v.get<double>();
}

// Like setting, for whole numbers: 40.0 is a float to the JSON library and is refused, 40 is
// taken.
int64_t integer_setting(const json& body, const SettingBounds& bounds, int64_t fallback) {
    if (!present(body, bounds.key)) return fallback;
    const json& v = body.at(bounds.key);
    if (!v.is_number_integer()) throw ApiError::invalid(bounds.key, std::string("'") + bounds.key + "' must be an integer");
    // The bounds are tested on the value as a double, before it becomes an int64_t, so a number
    // too large for that type is not compared after wrapping round.
    const std::string wrong = out_of_bounds(bounds, v.get<double>());
    if (!wrong.empty()) throw ApiError::invalid(bounds.key, std::string("'") + bounds.key + "': " + wrong);
    return v.get<int64_t>();
}

// Absent and null both read as false; 0, 1 and "true" are refused.
bool boolean(const json& body, const char* name) {
    if (!present(body, name)) return false;
    if (!body.at(name).is_boolean()) throw ApiError::invalid(name, std::string("'") + name + "' must be true or false");
    return body.at(name).get<bool>();
}

// The parameters that change what a completion is and that this server
// cannot give: refused rather than silently ignored.
void refuse_unsupported(const json& body) {
    // A missing prompt is not an error further on, so without this test a chat request would be
    // completed from an empty prompt.
    if (present(body, "messages")) {
        throw ApiError::invalid("messages", "This server serves text completion: send 'prompt', not chat 'messages'");
    }
    // Any value but null is refused here, false and 0 included.
    if (present(body, "logprobs")) throw ApiError::invalid("logprobs", "'logprobs' is not supported by this server");
    if (boolean(body, "echo")) throw ApiError::invalid("echo", "'echo' is not supported by this server");
    // An empty string asks for nothing and passes.
    if (present(body, "suffix") && !(body.at("suffix").is_string() && body.at("suffix").get<std::string>().empty())) {
        throw ApiError::invalid("suffix", "'suffix' is not supported by this server");
    }
    // Parameters that would change the samples are refused rather than
    // ignored; their neutral values (0, an empty bias) change nothing.
    for (const char* penalty : {"presence_penalty", "frequency_penalty"}) {
        if (!present(body, penalty)) continue;
        const json& v = body.at(penalty);
        if (!v.is_number()) throw ApiError::invalid(penalty, std::string("'") + penalty + "' must be a number");
        // Compared as a double, so 0 and 0.0 both pass.
        if (v.get<double>() != 0.0) {
            throw ApiError::invalid(penalty, std::string("'") + penalty +
                                                 "' is not supported by this server; 'repetition_penalty' "
                                                 "divides the likelihood of tokens already in the text");
        }
    }
    if (present(body, "logit_bias") && !(body.at("logit_bias").is_object() && body.at("logit_bias").empty())) {
        throw ApiError::invalid("logit_bias", "'logit_bias' is not supported by this server");
    }
}

}  // namespace

nlohmann::json parse_json_object(const std::string& body_text) {
    json body;
    try {
        body = json::parse(body_text);
    } catch (const json::exception& e) {
        // The parser's message says where and why (including text that is
        // not UTF-8, and a number beyond what a double holds).
        throw ApiError(400, "invalid_request_error", "", "invalid_json",
                       std::string("The body is not valid JSON: ") + e.what());
    }
    // Valid JSON can still be a list or a bare number, on which the callers' lookups by name would
    // not work.
    if (!body.is_object()) throw ApiError(400, "invalid_request_error", "", "invalid_json", "The body must be a JSON object");
    return body;
}

// The order of the steps matters in places: n is read before best_of, which is measured against
// it, and stream before stream_options.
CompletionRequest parse_completion_request(const std::string& body_text, const RequestLimits& limits) {
    const json body = parse_json_object(body_text);
    refuse_unsupported(body);

    CompletionRequest r;
    if (present(body, "model")) {
        if (!body.at("model").is_string()) throw ApiError::invalid("model", "'model' must be a string");
        r.model = body.at("model").get<std::string>();
    }
    if (present(body, "prompt")) {
        const json& p = body.at("prompt");
        if (p.is_string()) {
            r.prompt = p.get<std::string>();
        } else if (p.is_array() && p.size() == 1 && p[0].is_string()) {
            r.prompt = p[0].get<std::string>();  // a list of one prompt, as some clients send
        } else if (p.is_array() && !p.empty() && std::all_of(p.begin(), p.end(), [](const json& id) {
                       // An id beyond int64_t turns negative in the conversion and fails the lower
                       // test; the largest that passes is 2147483647.
                       return id.is_number_integer() && id.get<int64_t>() >= 0 && id.get<int64_t>() < (int64_t{1} << 31);
                   })) {
            // Token ids, as a tool that counted what fits sends them; the
            // route checks them against the vocabulary.
            std::vector<int64_t> ids;
            for (const json& id : p) ids.push_back(id.get<int64_t>());
            r.prompt_ids = std::move(ids);
        } else {
            // An empty list ends here as well, while an empty string is accepted above.
            throw ApiError::invalid("prompt",
                                    "'prompt' must be a string, a list of one string, or a list of token ids");
        }
    }
    r.max_tokens = static_cast<int>(integer(body, "max_tokens", 16, 1, limits.max_tokens));
    r.n = static_cast<int>(integer(body, "n", 1, 1, limits.max_n));
    // With n at 2, a best_of of 2 passes and 3 is refused; a value below n passes too and has no
    // further effect.
    if (present(body, "best_of") && integer(body, "best_of", r.n, 1, limits.max_n) > r.n) {
        throw ApiError::invalid("best_of", "'best_of' above 'n' is not supported by this server");
    }
    if (present(body, "seed")) {
        const json& s = body.at("seed");
        // Only a signed value can be negative, so unsigned ones skip the sign test and seeds up to
        // 2^64 - 1 are kept exactly. A larger number is parsed as a float and refused, as is 1.0.
        if (!s.is_number_integer() || (s.is_number_integer() && !s.is_number_unsigned() && s.get<int64_t>() < 0)) {
            throw ApiError::invalid("seed", "'seed' must be a whole number from 0");
        }
        r.seed = s.get<uint64_t>();
    }
    if (present(body, "stop")) {
        const json& s = body.at("stop");
        if (s.is_string()) {
            r.stop.push_back(s.get<std::string>());
        } else if (s.is_array() && static_cast<int>(s.size()) <= limits.max_stop) {
            for (const json& item : s) {
                if (!item.is_string()) throw ApiError::invalid("stop", "'stop' must be a string or a list of strings");
                r.stop.push_back(item.get<std::string>());
            }
        } else {
            throw ApiError::invalid("stop", "'stop' must be a string or a list of at most " +
                                                std::to_string(limits.max_stop) + " strings");
        }
        for (const std::string& text : r.stop) {
            // An empty text is found at position 0 of any string, which would end every choice at
            // once with no text; ChoiceText also subtracts 1 from each stop text's length.
            if (text.empty()) throw ApiError::invalid("stop", "'stop' texts must not be empty");
        }
    }
    r.stream = boolean(body, "stream");
    if (present(body, "stream_options")) {
        const json& o = body.at("stream_options");
        if (!o.is_object()) throw ApiError::invalid("stream_options", "'stream_options' must be an object");
        if (!r.stream) throw ApiError::invalid("stream_options", "'stream_options' is only allowed with 'stream': true");
        // Tested with contains, not present, so a null include_usage goes on to the type test and
        // is refused.
        if (o.contains("include_usage")) {
            if (!o.at("include_usage").is_boolean()) {
                throw ApiError::invalid("stream_options", "'stream_options.include_usage' must be true or false");
            }
            r.include_usage = o.at("include_usage").get<bool>();
        }
    }
    // The sampling record's defaults and bounds, as the command line takes them.
    r.sampling.temperature = setting(body, kTemperatureBounds, kSamplingDefaults.temperature);
    r.sampling.top_k = integer_setting(body, kTopKBounds, kSamplingDefaults.top_k);
    r.sampling.top_p = setting(body, kTopPBounds, kSamplingDefaults.top_p);
    r.sampling.repetition_penalty = setting(body, kRepetitionPenaltyBounds, kSamplingDefaults.repetition_penalty);
    if (present(body, "sampler")) {
        const json& s = body.at("sampler");
        if (!s.is_string() || (s != kStandardSamplerName && s != kCachedSamplerName)) {
            throw ApiError::invalid("sampler", std::string("'sampler' must be \"") + kStandardSamplerName + "\" or \"" +
                                                   kCachedSamplerName + "\"");
        }
        // Without the field, the default in SamplingSettings stands.
        r.sampling.cached_sampler = s == kCachedSamplerName;
    }
    // Greedy below kGreedyBelow (0 among them), top-p 1 no bound.
    r.sampling = effective_sampling(r.sampling);
    return r;
}

}  // namespace plumaris::server

// The body of POST /v1/completions over arbitrary bytes: every body is
// either a request within the limits or an ApiError (a 400), never another
// exception.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "api_error.h"
#include "completion_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const plumaris::server::RequestLimits limits;
    try {
        const auto r = plumaris::server::parse_completion_request(std::string(reinterpret_cast<const char*>(data), size),
                                                                  limits);
        const auto& s = r.sampling;
        if (r.max_tokens < 1 || r.max_tokens > limits.max_tokens || r.n < 1 || r.n > limits.max_n ||
            static_cast<int>(r.stop.size()) > limits.max_stop || !(s.temperature > 0 && s.temperature <= 100) ||
            !(s.top_p >= 0 && s.top_p < 1) || s.top_k < 0 || !std::isfinite(s.repetition_penalty)) {
            __builtin_trap();
        }
        for (const std::string& stop : r.stop) {
            if (stop.empty()) __builtin_trap();
        }
    } catch (const plumaris::server::ApiError& e) {
        if (e.status != 400) __builtin_trap();
    }
    return 0;
}

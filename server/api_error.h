// A request the server answers with an error: the HTTP status and the error
// object clients of the completions API read ({"error": {"message", "type",
// "param", "code"}}).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace plumaris::server {

class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string type, std::string param, std::string code, const std::string& message)
        : std::runtime_error(message),
          status(status),
          type(std::move(type)),
          param(std::move(param)),
          code(std::move(code)) {}

    // A 400 about one parameter of the request.
    static ApiError invalid(const std::string& param, const std::string& message) {
        return ApiError(400, "invalid_request_error", param, "invalid_value", message);
    }

    int status;
    std::string type;   // "invalid_request_error", "authentication_error", "server_error", ...
    std::string param;  // the parameter at fault; empty when none
    std::string code;   // a short machine-readable reason
};

// The error object as JSON text: {"error": {"message", "type", "param", "code"}}.
std::string error_body_text(const ApiError& e);

// What a client may read of a failure inside the server: its first line,
// without the tensor library's backtrace or source locations, at most 300
// bytes.
std::string public_message(const std::exception& e);
std::string public_message(const std::exception_ptr& failure);

}  // namespace plumaris::server

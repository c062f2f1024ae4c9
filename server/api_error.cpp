/*
 * Turns failures into text for clients: an ApiError into the JSON error object, and an exception
 * from inside the server into one short line.
 */
#include "api_error.h"

#include <c10/util/Exception.h>

#include <nlohmann/json.hpp>

namespace plumaris::server {

std::string error_body_text(const ApiError& e) {
    const nlohmann::json body = {{"error",
                                  {{"message", e.what()},
                                   {"type", e.type},
                                   {"param", e.param.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.param)},
                                   {"code", e.code.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.code)}}}};
    // The replace handler puts U+FFFD where the text is not valid UTF-8; the default handler would
    // throw while an error is being reported.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string public_message(const std::exception& e) {
    const auto* tensor_error = dynamic_cast<const c10::Error*>(&e);
    std::string message = tensor_error ? tensor_error->msg() : e.what();
    // Without a newline find gives npos, and substr then keeps the whole text.
    message = message.substr(0, message.find('\n'));
    if (message.size() > 300) message = message.substr(0, 300) + "...";
    return message.empty() ? "no reason given" : message;
}

std::string public_message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return public_message(e);
    } catch (...) {
        return "no reason given";
    }
}

}  // namespace plumaris::server

// The tokenizer's own log. It writes warnings to standard error by default;
// callers may add or replace sinks.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace plumaris {

std::shared_ptr<spdlog::logger> tokenizer_logger();

}  // namespace plumaris

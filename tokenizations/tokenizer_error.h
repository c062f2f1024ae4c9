// The one exception type of the tokenizer: its message says what to do.
#pragma once

#include <stdexcept>
#include <string>

namespace plumaris {

class TokenizerError : public std::runtime_error {
public:
    explicit TokenizerError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace plumaris

// Failures of loading or running a model; the message names the file or
// tensor and what was expected and found.
#pragma once

#include <stdexcept>
#include <string>

namespace plumaris {

class ModelError : public std::runtime_error {
public:
    explicit ModelError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace plumaris

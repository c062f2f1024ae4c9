// The exception types of the hub client: each message says what failed
// (repository, file, address) and what the user can do about it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace plumaris::hub {

class HubError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A transfer stopped by the caller (Ctrl-C, a Cancel button). What was
// downloaded so far is kept for the next pull to resume.
class DownloadCancelled : public HubError {
public:
    using HubError::HubError;
};

// A connection on which nothing arrived for too long, or a request that did
// not end within its deadline.
class DownloadStalled : public HubError {
public:
    using HubError::HubError;
};

// The hub refused a repository, a revision or a file (401, 403, 404, 410).
// The message says which repository, what the hub answered and what to do
// instead; the fields hold the same for a window to word in its language.
class HubRefusal : public HubError {
public:
    HubRefusal(const std::string& message, std::string repository_, long status_, std::string error_code_,
               std::string reason_)
        : HubError(message), repository(std::move(repository_)), status(status_),
          error_code(std::move(error_code_)), reason(std::move(reason_)) {}

    std::string repository;
    long status = 0;          // the HTTP status
    std::string error_code;   // the hub's X-Error-Code ("GatedRepo"), printable; empty when it sent none
    std::string reason;       // the hub's own words, printable; empty when it gave none
};

// No answer came from the host: no address, no connection, or a transfer
// that failed before or while the answer came (TLS, a reset).
class HubUnreachable : public HubError {
public:
    using HubError::HubError;
};

// The disk under a download has no room for it.
class DiskFull : public HubError {
public:
    using HubError::HubError;
};

}  // namespace plumaris::hub

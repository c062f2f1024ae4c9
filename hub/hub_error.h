// The exception types of the hub client: each message says what failed
// (repository, file, address) and what the user can do about it.
#pragma once

#include <stdexcept>
#include <string>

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

// The disk under a download has no room for it.
class DiskFull : public HubError {
public:
    using HubError::HubError;
};

}  // namespace plumaris::hub

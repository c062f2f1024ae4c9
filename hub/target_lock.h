// One pull at a time into a model directory: an flock on a lock file beside
// the directory's staging area, held for the whole pull.
#pragma once

#include <functional>
#include <string>

namespace plumaris::hub {

class TargetLock {
public:
    // Takes the lock of `lock_file` (created with mode 0600, never through a
    // symbolic link). When another pull holds it: with `wait`, calls `note`
    // once and waits, asking `cancelled` every 100 ms (DownloadCancelled);
    // without, throws HubError saying that a pull is running.
    TargetLock(const std::string& lock_file, const std::string& target, bool wait,
               const std::function<bool()>& cancelled, const std::function<void(const std::string&)>& note);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace plumaris::hub

/*
 * Holds an exclusive flock for the lifetime of a TargetLock. The constructor polls until it has
 * the lock or throws, and the destructor lets go by closing the descriptor.
 */
#include "target_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "hub_error.h"

namespace plumaris::hub {

TargetLock::TargetLock(const std::string& lock_file, const std::string& target, bool wait,
                       const std::function<bool()>& cancelled, const std::function<void(const std::string&)>& note) {
    // With O_CLOEXEC a program started meanwhile doesn't inherit the descriptor, which would keep
    // the lock held after this one is closed.
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw HubError("Cannot open the lock file " + lock_file + " of " + target + ": " + std::strerror(errno));
    }
    bool noted = false;
    // A blocking flock could not ask `cancelled`, hence LOCK_NB and the sleep below.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            // close() may change errno, so it is saved first. The destructor doesn't run when a
            // constructor throws, so the descriptor is closed by hand.
            const int e = errno;
            ::close(fd_);
            throw HubError("Cannot lock " + lock_file + ": " + std::strerror(e));
        }
        if (!wait) {
            ::close(fd_);
            throw HubError("Another pull into " + target + " is running; wait for it to end, or pull again without "
                           "--no-wait to wait for it");
        }
        if (!noted && note) note("Another pull into " + target + " is running; waiting for it to end");
        noted = true;
        if (cancelled && cancelled()) {
            ::close(fd_);
            throw DownloadCancelled("The pull was cancelled while it waited for another pull into " + target);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TargetLock::~TargetLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace plumaris::hub

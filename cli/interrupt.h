// Ctrl-C for the commands that stop cleanly: while an InterruptWatch lives,
// SIGINT only raises a flag the command checks.
#pragma once

#include <atomic>

namespace plumaris::cli {

class InterruptWatch {
public:
    InterruptWatch();   // clears the flag and takes over SIGINT
    ~InterruptWatch();  // gives SIGINT back
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    const std::atomic<bool>& flag() const;
    bool interrupted() const { return flag().load(); }

private:
    void (*previous_)(int);
};

}  // namespace plumaris::cli

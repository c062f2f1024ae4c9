/*
 * Keeps one process-wide flag, raised by the SIGINT handler; constructing a watch clears it and
 * installs the handler, and destroying the watch puts the previous handler back.
 */
#include "interrupt.h"

#include <csignal>

namespace plumaris::cli {
namespace {

std::atomic<bool> interrupted_flag{false};

extern "C" void on_interrupt(int) { interrupted_flag = true; }

}  // namespace

InterruptWatch::InterruptWatch() {
    interrupted_flag = false;
    previous_ = std::signal(SIGINT, on_interrupt);
}

// SIG_ERR means the takeover failed and is no handler to restore, hence the default.
InterruptWatch::~InterruptWatch() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }

const std::atomic<bool>& InterruptWatch::flag() const { return interrupted_flag; }

}  // namespace plumaris::cli

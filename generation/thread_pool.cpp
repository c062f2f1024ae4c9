/*
 * Runs one task on several threads at once, with the caller as index 0 and the workers as 1 and
 * up. run publishes the task by raising epoch_, and each worker compares that number with the last
 * one it saw, spinning briefly before it sleeps on wake_. pending_ counts the workers still busy,
 * and run waits for it to reach zero. Calls to run take turns on run_mutex_, so a task must not
 * call run on its own pool.
 */
#include "thread_pool.h"

#include <ATen/Parallel.h>

#include <chrono>
#include <memory>

namespace plumaris {
namespace {

// How long an idle worker spins before it sleeps: long enough to span the
// gap between two regions of one token, short enough not to burn a core
// between tokens.
constexpr auto kSpin = std::chrono::microseconds(200);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // The new epoch gets the workers out of their wait; only then do they look at stop_.
        epoch_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void ThreadPool::run(const std::function<void(int)>& task) {
    if (workers_.empty()) {
        task(0);
        return;
    }
    std::lock_guard<std::mutex> one(run_mutex_);
    // Set before the epoch changes, or a quick worker would count down from the old value.
    pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = &task;
        epoch_.fetch_add(1, std::memory_order_release);
    }
    if (sleepers_.load(std::memory_order_acquire) > 0) wake_.notify_all();
    task(0);
    // Spin a little, then give the core away: a worker may share it with us.
    for (int spins = 0; pending_.load(std::memory_order_acquire) != 0; ++spins) {
        if (spins < 2000) {
            pause();
        } else {
            std::this_thread::yield();
        }
    }
}

void ThreadPool::work(int index) {
    uint64_t seen = 0;
    for (;;) {
        const auto spin_until = std::chrono::steady_clock::now() + kSpin;
        int spins = 0;
        while (epoch_.load(std::memory_order_acquire) == seen) {
            if (++spins < 2000) {
                pause();
            } else {
                std::this_thread::yield();
                if (std::chrono::steady_clock::now() > spin_until) break;
            }
        }
        const std::function<void(int)>* task = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Checked again under the mutex that run holds to raise the epoch. A worker either
            // sees the new task here or is counted in sleepers_ before run reads it, so no wake-up
            // is lost.
            if (epoch_.load(std::memory_order_acquire) == seen) {
                sleepers_.fetch_add(1, std::memory_order_acq_rel);
                wake_.wait(lock, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
                sleepers_.fetch_sub(1, std::memory_order_acq_rel);
            }
            if (stop_) return;
            seen = epoch_.load(std::memory_order_acquire);
            task = task_;
        }
        (*task)(index);
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

std::shared_ptr<ThreadPool> ThreadPool::shared() {
    static std::mutex mutex;
    static std::shared_ptr<ThreadPool> pool;
    std::lock_guard<std::mutex> lock(mutex);
    const int wanted = std::max(1, at::get_num_threads());
    // A changed thread count brings a new pool; the old one lives until its last holder lets go.
    if (!pool || pool->size() != wanted) pool = std::make_shared<ThreadPool>(wanted);
    return pool;
}

}  // namespace plumaris

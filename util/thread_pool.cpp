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

ThreadPool::ThreadPool(int threads)
    : next_reads_(static_cast<std::size_t>(std::max(1, threads))), reads_(next_reads_.size()) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        epoch_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void ThreadPool::publish(const std::function<void(int)>& task, bool shared) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = &task;
        shared_ = shared;
        reads_.swap(next_reads_);
        for (Reads& r : next_reads_) r = Reads{};
        epoch_.fetch_add(1, std::memory_order_release);
    }
    if (sleepers_.load(std::memory_order_acquire) > 0) wake_.notify_all();
}

namespace {

// Spin a little, then give the core away: a worker may share it with us.
template <typename Done>
void wait_until(Done&& done) {
    for (int spins = 0; !done(); ++spins) {
        if (spins < 2000) {
            pause();
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace

void ThreadPool::run(const std::function<void(int)>& task) {
    if (workers_.empty()) {
        task(0);
        return;
    }
    std::lock_guard<std::mutex> one(run_mutex_);
    pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    publish(task, false);
    task(0);
    wait_until([&] { return pending_.load(std::memory_order_acquire) == 0; });
}

void ThreadPool::run_shared(const std::function<void(int)>& task) {
    if (workers_.empty()) {
        task(0);
        return;
    }
    std::lock_guard<std::mutex> one(run_mutex_);
    publish(task, true);
    task(0);
    // Close the region, then wait for the workers already inside it. A
    // worker counts itself in before it looks at `closed_`, and we look at
    // the count after closing, so either it sees the region closed and
    // keeps out, or we see it and wait (both in one total order).
    closed_.store(epoch_.load(std::memory_order_relaxed), std::memory_order_seq_cst);
    wait_until([&] { return inside_.load(std::memory_order_seq_cst) == 0; });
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
        bool shared = false;
        Reads after;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (epoch_.load(std::memory_order_acquire) == seen) {
                sleepers_.fetch_add(1, std::memory_order_acq_rel);
                wake_.wait(lock, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
                sleepers_.fetch_sub(1, std::memory_order_acq_rel);
            }
            if (stop_) return;
            seen = epoch_.load(std::memory_order_acquire);
            task = task_;
            shared = shared_;
            after = reads_[static_cast<std::size_t>(index)];
        }
        if (!shared) {
            (*task)(index);
            pending_.fetch_sub(1, std::memory_order_acq_rel);
            continue;
        }
        // Regions are numbered in order, so a region closed at or after
        // ours means ours is over (its task may be gone).
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst) < seen) (*task)(index);
        inside_.fetch_sub(1, std::memory_order_seq_cst);
        for (int64_t line = 0; line < after.bytes; line += 64) __builtin_prefetch(after.p + line);
    }
}

void ThreadPool::read_after_next_region(int index, const void* p, int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_reads_[static_cast<std::size_t>(index)] = Reads{static_cast<const char*>(p), bytes};
}

std::shared_ptr<ThreadPool> ThreadPool::shared() {
    static std::mutex mutex;
    static std::shared_ptr<ThreadPool> pool;
    std::lock_guard<std::mutex> lock(mutex);
    const int wanted = std::max(1, at::get_num_threads());
    if (!pool || pool->size() != wanted) pool = std::make_shared<ThreadPool>(wanted);
    return pool;
}

}  // namespace plumaris

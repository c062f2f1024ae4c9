// One persistent pool of compute threads for the single-token step: a token
// runs dozens of parallel regions, so starting one must cost microseconds.
// Workers spin briefly for the next region, then sleep.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plumaris {

class ThreadPool {
public:
    // `threads` counts the calling thread: 1 runs everything on the caller.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls task(i) for i in [0, size()), one per thread, and returns when
    // all have returned. Not reentrant; one caller at a time.
    void run(const std::function<void(int)>& task);

    // The pool shared by every model: as many threads as the tensor
    // library's intra-op setting (made anew when that changes).
    static std::shared_ptr<ThreadPool> shared();

private:
    void work(int index);

    std::vector<std::thread> workers_;
    std::mutex run_mutex_;  // one region at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void(int)>* task_ = nullptr;
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int> pending_{0};
    std::atomic<int> sleepers_{0};
    bool stop_ = false;
};

// Calls f(begin, end) over [0, n) in slices a multiple of `multiple` long,
// a few per thread, taken in turn: a thread the machine slows down takes
// fewer instead of the others waiting for it at the end.
template <typename F>
void parallel_slices(ThreadPool& pool, int64_t n, int64_t multiple, F&& f) {
    const int64_t parts = 4 * static_cast<int64_t>(pool.size());
    const int64_t step = ((n + parts - 1) / parts + multiple - 1) / multiple * multiple;
    std::atomic<int64_t> next{0};
    pool.run([&](int) {
        for (int64_t begin = next.fetch_add(step); begin < n; begin = next.fetch_add(step)) {
            f(begin, std::min(n, begin + step));
        }
    });
}

}  // namespace plumaris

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
#include <utility>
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

    // Like run, for a task that any subset of the threads can complete (each
    // takes work until none is left): returns once the caller's task(0) has
    // returned and no other thread is still inside the task. A thread that
    // had not started by then never calls it, so a worker the host holds
    // up, or one still waking, costs the region nothing.
    void run_shared(const std::function<void(int)>& task);

    // The pool shared by every model: as many threads as the tensor
    // library's intra-op setting (made anew when that changes).
    static std::shared_ptr<ThreadPool> shared();

    // Asks worker `index` (1 .. size() - 1) to read `bytes` from `p` into its
    // cache once it has left the next region: the start of what it will
    // read in the region after that, brought in while the caller works
    // alone between the two (layer norms, rounding x) and the memory would
    // otherwise idle. Any address will do: a prefetch never faults.
    void read_after_next_region(int index, const void* p, int64_t bytes);

private:
    void work(int index);
    void publish(const std::function<void(int)>& task, bool shared);

    std::vector<std::thread> workers_;
    std::mutex run_mutex_;  // one region at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void(int)>* task_ = nullptr;
    bool shared_ = false;
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int> pending_{0};
    // Shared regions: the last region closed, and the workers inside one.
    std::atomic<uint64_t> closed_{0};
    std::atomic<int> inside_{0};
    std::atomic<int> sleepers_{0};
    bool stop_ = false;
    struct Reads {
        const char* p = nullptr;
        int64_t bytes = 0;
    };
    std::vector<Reads> next_reads_;  // per thread, for the next region
    std::vector<Reads> reads_;       // per thread, the region running
};

// The part of [0, n) thread `t` of `threads` starts on in parallel_slices:
// [first, second), on multiples of `multiple` (or n).
inline std::pair<int64_t, int64_t> slice_part(int64_t n, int64_t multiple, int64_t t, int64_t threads) {
    const auto round_up = [&](int64_t v) { return (v + multiple - 1) / multiple * multiple; };
    return {std::min(n, round_up(n * t / threads)), std::min(n, round_up(n * (t + 1) / threads))};
}

// Calls f(begin, end) over [0, n) in slices starting on multiples of
// `multiple`. Each thread owns one contiguous part and walks it forward, so
// that its reads stay one stream; a thread done with its part takes slices
// from the far end of the others', so a thread the machine holds up leaves
// the rest of its part to them instead of all waiting for it. Slices shrink
// as a part empties (from an eighth of a share to `multiple`), so the
// threads finish close together. It runs as a shared region: a worker that
// has not started by the time the caller has taken every slice is not
// waited for, so a token's first region never waits for a worker waking.
template <typename F>
void parallel_slices(ThreadPool& pool, int64_t n, int64_t multiple, F&& f) {
    const int64_t threads = pool.size();
    const auto round_up = [&](int64_t v) { return (v + multiple - 1) / multiple * multiple; };
    const int64_t step = round_up(std::max<int64_t>(1, n / (8 * threads)));
    // Per part, its first row not yet taken (low 32 bits) and its end (high;
    // rows of a matrix stay below 2^32).
    std::vector<std::atomic<uint64_t>> parts(static_cast<std::size_t>(threads));
    const auto pack = [](int64_t front, int64_t back) {
        return static_cast<uint64_t>(front) | (static_cast<uint64_t>(back) << 32);
    };
    for (int64_t t = 0; t < threads; ++t) {
        const auto [first, end] = slice_part(n, multiple, t, threads);
        parts[static_cast<std::size_t>(t)].store(pack(first, end));
    }
    // Takes slices off one end of a part until it is empty.
    const auto drain = [&](std::atomic<uint64_t>& part, bool from_front) {
        uint64_t v = part.load();
        for (;;) {
            const auto front = static_cast<int64_t>(v & 0xffffffffu), back = static_cast<int64_t>(v >> 32);
            if (front >= back) return;
            // Slices shrink as the part empties, so that the threads finish
            // within a short slice of each other.
            const int64_t take = std::min(step, round_up(std::max<int64_t>(1, (back - front) / (2 * threads))));
            // from the back: the last slice, starting on a multiple (back may be n)
            const int64_t begin = from_front ? front : std::max(front, (back - 1) / multiple * multiple + multiple - take);
            const int64_t end = from_front ? std::min(back, front + take) : back;
            if (part.compare_exchange_weak(v, from_front ? pack(end, back) : pack(front, begin))) {
                f(begin, end);
                v = part.load();
            }
        }
    };
    pool.run_shared([&](int me) {
        drain(parts[static_cast<std::size_t>(me)], true);
        for (int64_t other = 1; other < threads; ++other) {
            drain(parts[static_cast<std::size_t>((me + other) % threads)], false);
        }
    });
}

}  // namespace plumaris

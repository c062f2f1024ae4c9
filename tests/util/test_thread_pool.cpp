#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <map>
#include <ostream>
#include <mutex>
#include <thread>
#include <vector>

#include "thread_pool.h"

namespace plumaris {
namespace {

struct SliceCase {
    int threads;
    int64_t n, multiple;
    bool slow_first;  // the first slice taken sleeps, as a descheduled thread would
};

void PrintTo(const SliceCase& c, std::ostream* os) {
    *os << c.threads << " threads, n " << c.n << ", multiple " << c.multiple << (c.slow_first ? ", first slice slow" : "");
}

class ParallelSlices : public ::testing::TestWithParam<SliceCase> {};

// Every index is given exactly once and every slice starts on a multiple;
// a thread held up in its first slice (until the others have taken every
// other index) leaves the rest of its part to them instead of them waiting
// for it.
TEST_P(ParallelSlices, CoverEachIndexOnceOnMultiples) {
    const SliceCase c = GetParam();
    ThreadPool pool(c.threads);
    for (int round = 0; round < 3; ++round) {
        std::vector<int> seen(static_cast<std::size_t>(c.n), 0);
        std::map<std::thread::id, int64_t> done;
        std::thread::id slow;
        bool first = true;
        std::mutex mutex;
        parallel_slices(pool, c.n, c.multiple, [&](int64_t begin, int64_t end) {
            bool sleep = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                EXPECT_LT(begin, end);
                EXPECT_EQ(begin % c.multiple, 0) << "slice " << begin << ".." << end;
                for (int64_t i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
                done[std::this_thread::get_id()] += end - begin;
                if (c.slow_first && first) {
                    sleep = true;
                    slow = std::this_thread::get_id();
                }
                first = false;
            }
            if (sleep) {
                // Held until every index has been handed out: by the others,
                // if they take over its part; else the guard lets it go on,
                // and the count below fails.
                const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(1800);
                for (;;) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        int64_t handed = 0;
                        for (const auto& [id, count] : done) handed += count;
                        if (handed == c.n) break;
                    }
                    if (std::chrono::steady_clock::now() > guard) break;
                    std::this_thread::yield();
                }
            }
        });
        for (int64_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << "index " << i << ", round " << round;
        if (c.slow_first) {
            EXPECT_LT(done[slow], c.n / c.threads / 2) << "the held-up thread did " << done[slow] << " of " << c.n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParallelSlices,
                         ::testing::Values(SliceCase{1, 100, 16, false}, SliceCase{2, 0, 16, false},
                                           SliceCase{2, 5, 16, false}, SliceCase{2, 100, 16, false},
                                           SliceCase{2, 768, 16, false}, SliceCase{3, 2304, 16, false},
                                           SliceCase{4, 21128, 16, false}, SliceCase{2, 1000, 1, false},
                                           SliceCase{2, 3072, 16, true}, SliceCase{3, 777, 16, true}));

// Regions in quick succession, shared ones (a late worker may miss them)
// between ones every thread must run, each on a stack of its own that is
// gone once it returns: every index once, every thread once in each full
// region, and a worker that missed a region never runs its task later
// (it would count into a region that has ended). Some regions leave the
// workers memory to read after them, at an address no longer mapped: a
// prefetch must not fault.
TEST(ThreadPool, RegionsInQuickSuccessionNeverRunLate) {
    constexpr std::size_t kGone = 1 << 16;
    void* gone = mmap(nullptr, kGone, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    ASSERT_EQ(munmap(gone, kGone), 0);
    for (const int threads : {2, 3}) {
        ThreadPool pool(threads);
        for (int round = 0; round < 20000; ++round) {
            if (round % 3 == 0) {
                for (int t = 1; t < threads; ++t) pool.read_after_next_region(t, gone, kGone);
            }
            if (round % 7 == 0) {
                std::vector<std::atomic<int>> ran(static_cast<std::size_t>(threads));
                pool.run([&](int t) { ran[static_cast<std::size_t>(t)]++; });
                for (const auto& r : ran) ASSERT_EQ(r.load(), 1) << "round " << round;
                continue;
            }
            const int64_t n = 1 + round % 50;
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
            std::atomic<bool> open{true};
            std::atomic<int> late{0};
            parallel_slices(pool, n, 1, [&](int64_t begin, int64_t end) {
                if (!open.load()) late++;
                for (int64_t i = begin; i < end; ++i) seen[static_cast<std::size_t>(i)]++;
            });
            open = false;
            for (const auto& v : seen) ASSERT_EQ(v.load(), 1) << "round " << round;
            ASSERT_EQ(late.load(), 0) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace plumaris

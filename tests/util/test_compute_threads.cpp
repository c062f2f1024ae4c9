#include <gtest/gtest.h>
#include <ATen/Parallel.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compute_threads.h"

namespace plumaris {
namespace {

// The distinct tensor-library threads one parallel loop of many pieces ran on.
int threads_of_a_loop() {
    std::vector<std::atomic<int>> seen(kMaxComputeThreads);
    at::parallel_for(0, 4096, 1, [&](int64_t, int64_t) { seen[static_cast<std::size_t>(at::get_thread_num())] = 1; });
    int n = 0;
    for (const auto& s : seen) n += s.load();
    return n;
}

class ComputeThreads : public ::testing::TestWithParam<int> {};

// The count set holds on the setting thread and on a thread that starts
// computing afterwards (as a server's or a window's worker does), set
// again lower and higher, and a loop runs on no more threads than that.
TEST_P(ComputeThreads, HoldOnTheSettingThreadAndOnThreadsStartedLater) {
    for (const int count : {GetParam(), 1, GetParam()}) {
        set_compute_threads(count);
        EXPECT_EQ(compute_threads(), count);
        EXPECT_EQ(at::get_num_threads(), count);
        EXPECT_LE(threads_of_a_loop(), count);
        int elsewhere = 0;
        std::thread([&elsewhere] { elsewhere = at::get_num_threads(); }).join();
        EXPECT_EQ(elsewhere, count);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, ComputeThreads, ::testing::Values(2, 3, 4));

// OMP_NUM_THREADS as the process environment itself holds it, read without
// getenv.
std::optional<std::string> environment_entry(const char* name) {
    const std::size_t length = std::strlen(name);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return std::string(*entry + length + 1);
    }
    return std::nullopt;
}

// The count reaches the tensor library's threads as getenv's answer, on
// every thread, while the environment that child processes get stays the
// one the program was given.
TEST(ComputeThreadsEnvironment, IsAnsweredWithoutChangingTheEnvironment) {
    const std::optional<std::string> given = environment_entry("OMP_NUM_THREADS");
    set_compute_threads(3);
    ASSERT_NE(std::getenv("OMP_NUM_THREADS"), nullptr);
    EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), "3");
    std::string elsewhere;
    std::thread([&elsewhere] { elsewhere = std::getenv("OMP_NUM_THREADS"); }).join();
    EXPECT_EQ(elsewhere, "3");
    EXPECT_EQ(environment_entry("OMP_NUM_THREADS"), given);
    set_compute_threads(12);
    EXPECT_STREQ(std::getenv("MKL_NUM_THREADS"), "12");
    EXPECT_EQ(environment_entry("MKL_NUM_THREADS"), std::nullopt);
}

}  // namespace
}  // namespace plumaris

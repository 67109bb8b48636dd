// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "timelapse_app/types.h"

using namespace timelapse;

namespace {

TEST(RunCollecting, NeverStartsMoreThreadsThanTasks) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<int> handled;
    const bool completed = run_collecting<int>(
        40000, 3,
        [&](std::size_t i) {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return static_cast<int>(i) * 10;
        },
        [&](std::size_t, int value) { handled.push_back(value); }, [] { return false; });
    EXPECT_TRUE(completed);
    EXPECT_LE(threads.size(), 3u);
    EXPECT_THAT(handled, testing::UnorderedElementsAre(0, 10, 20));
    EXPECT_TRUE(run_collecting<int>(4, 0, [](std::size_t) { return 0; }, [](std::size_t, int) {}, [] { return false; }));
}

// A thread that cannot be started: the started ones are joined and the pool fails with a message. The address
// space is limited in a child process, so that no thread stack fits beyond the first few.
TEST(TaskPool, FailedThreadStartIsAnErrorNotATermination) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs the address space this test takes away";
#endif
    const pid_t child = fork();
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 256L << 20;
        setrlimit(RLIMIT_AS, &limit);
        try {
            TaskPool<int> pool(1000);
        } catch (const Error& e) {
            _exit(std::string(e.what()).starts_with("Cannot start 1000 worker threads: ") ? 0 : 2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The window's background work: two thumbnail threads and one of each other kind at the least, together no more
// than the processors beside the GUI thread beyond that.
TEST(BackgroundThreads, ShareTheProcessorsBesideTheGuiThread) {
    const int thumbnails = background_threads(BackgroundWork::thumbnails);
    const int brightness = background_threads(BackgroundWork::brightness);
    const int motion = background_threads(BackgroundWork::motion);
    EXPECT_GE(thumbnails, 2);
    for (const int threads : {brightness, motion}) EXPECT_GE(threads, 1);
    EXPECT_LE(thumbnails + brightness + motion, std::max(4, processor_count() - 1));
    EXPECT_GE(thumbnails, motion);
}

// A lowered thread runs at nice 10 or lower priority, and so do the threads it starts; its starter keeps its own.
TEST(LowerThreadPriority, AppliesToTheThreadAndWhatItStarts) {
    const auto own_nice = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); };
    const int before = own_nice();
    int lowered = 0, started = 0;
    std::thread worker([&] {
        lower_thread_priority();
        lowered = own_nice();
        std::thread child([&] { started = own_nice(); });
        child.join();
    });
    worker.join();
    EXPECT_GE(lowered, std::max(10, before));
    EXPECT_EQ(started, lowered);
    EXPECT_EQ(own_nice(), before);
}

}  // namespace

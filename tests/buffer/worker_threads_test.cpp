// WorkerThreads: every index runs once, each on a thread of its own and all
// at the same time, and join (or the object going) waits for all of them.
#include "buffer/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Vantor;

TEST(WorkerThreads, RunsEveryIndexOnceEachOnAThreadOfItsOwnAllAtOnce) {
    for (int32_t count : {0, 1, 7}) {
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        std::atomic<int> entered{0};
        std::atomic<int> sawAll{0};
        std::mutex lock;
        std::set<std::thread::id> ids;
        {
            WorkerThreads pool;
            EXPECT_EQ(pool.start(count, [&](int32_t i) {
                // Each body blocks until every body has begun: with one
                // thread per index this ends only if all run at once.
                entered.fetch_add(1);
                while (entered.load() < count) std::this_thread::yield();
                sawAll.fetch_add(1);
                ++runs[size_t(i)];
                std::lock_guard<std::mutex> g(lock);
                ids.insert(std::this_thread::get_id());
            }),
                      count);
            pool.join();
            EXPECT_EQ(sawAll.load(), count);
        }
        for (int32_t i = 0; i < count; ++i) EXPECT_EQ(runs[size_t(i)].load(), 1) << i;
        EXPECT_EQ(ids.size(), size_t(count));
        EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    }
}

TEST(WorkerThreads, TheObjectGoingJoinsTheThreads) {
    std::atomic<int> done{0};
    {
        WorkerThreads pool;
        pool.start(3, [&](int32_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done.fetch_add(1);
        });
    }
    EXPECT_EQ(done.load(), 3);
}

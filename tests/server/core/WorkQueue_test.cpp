#include "server/core/WorkQueue.h"

#include "platform/TimeScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

// Work runs in the order it falls due: a pause holds no thread, so work
// posted after it, due at once, runs first on the one thread there is.
// Stop runs what still waits at once.
TEST(WorkQueue, WorkRunsAsItFallsDueAndStopRunsTheRest)
{
    std::mutex mutex;
    std::string order;
    auto mark = [&](char c) {
        return [&, c] {
            std::lock_guard<std::mutex> lock(mutex);
            order += c;
        };
    };
    CWorkQueue queue(1);
    queue.Post(mark('b'), 300);
    queue.Post(mark('a'));
    queue.Post(mark('z'), 3600 * 1000); // an hour
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (order.size() == 2)
                break;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(queue.Pending(), 1u);
    // Work posted while stopping (as a check posts its answer) runs too.
    queue.Post([&] { queue.Post(mark('y'), 3600 * 1000); });
    queue.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order.substr(0, 2), "ab");
    EXPECT_EQ(order.size(), 4u);
    EXPECT_NE(order.find('z'), std::string::npos);
    EXPECT_NE(order.find('y'), std::string::npos);
}

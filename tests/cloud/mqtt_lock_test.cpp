#include "cloud/mqtt_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A service loop that takes the lock again right after each release (as under a stream that
// never pauses) lets a waiting host thread in at its next turn, not whenever the scheduler
// happens to favour the waiter.
TEST(MqttLockTest, TheServiceLoopTakesTheLockBehindAWaitingThread) {
    MqttLock lock;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> yields{0};
    std::thread service([&] {
        while (!stop) {
            lock.LockBehindWaiters();
            // A yield: about 50 us of work under the lock.
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (std::chrono::steady_clock::now() < until) {
            }
            ++yields;
            lock.unlock();
        }
    });
    while (yields < 10) {  // the loop runs
        std::this_thread::yield();
    }
    std::vector<uint64_t> yields_while_waiting;
    for (int round = 0; round < 2000; ++round) {
        uint64_t before = yields;
        lock.lock();
        yields_while_waiting.push_back(yields - before);
        lock.unlock();
    }
    stop = true;
    service.join();
    // At most the yield in progress when the host thread came (and one that began in the
    // moment before it counted itself as waiting). A plain mutex lets the loop win the race
    // again and again now and then: over 2000 rounds some wait out hundreds of yields.
    EXPECT_LE(*std::max_element(yields_while_waiting.begin(), yields_while_waiting.end()), 2u);
}

}  // namespace

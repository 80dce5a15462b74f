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
    // The yields that began while the host thread already waited: those it waited out.
    std::atomic<uint64_t> yields_past_a_waiter{0};
    std::thread service([&] {
        while (!stop) {
            lock.LockBehindWaiters();
            const bool behind_a_waiter = lock.Waiting() > 0;
            // A yield: about 50 us of work under the lock.
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (std::chrono::steady_clock::now() < until) {
            }
            ++yields;
            yields_past_a_waiter += behind_a_waiter ? 1 : 0;
            lock.unlock();
        }
    });
    while (yields < 10) {  // the loop runs
        std::this_thread::yield();
    }
    std::vector<uint64_t> yields_while_waiting;
    for (int round = 0; round < 2000; ++round) {
        uint64_t before = yields_past_a_waiter;
        lock.lock();
        yields_while_waiting.push_back(yields_past_a_waiter - before);
        lock.unlock();
    }
    stop = true;
    service.join();
    // At most one that began in the moment the host thread counted itself as waiting (the
    // yield in progress then began before it). The count leaves out whatever kept the host
    // thread from the lock before it waited (a busy machine). A plain mutex lets the loop win
    // the race again and again now and then: over 2000 rounds some wait out hundreds of yields.
    EXPECT_LE(*std::max_element(yields_while_waiting.begin(), yields_while_waiting.end()), 1u);
}

}  // namespace

// The MQTT lock: every call into the MQTT client is made under it, handlers included, so it is
// recursive (a handler may publish). The service thread takes it again right after each
// yield while a stream lasts; a plain mutex would let it win that race every time and keep a
// host thread's publish or subscribe out for as long as the stream goes on. So the service
// loop takes it behind the threads that are already waiting for it.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>


class MqttLock {
public:
    void lock() {
        waiting_.fetch_add(1, std::memory_order_acq_rel);
        mutex_.lock();
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
    }
    void unlock() { mutex_.unlock(); }

    // Takes the lock once no other thread waits for it, or after a few rounds of yielding the
    // processor to the waiters: a waiter gets it within moments of the release. Past those
    // rounds this thread queues for the lock like any waiter; while several host threads
    // transmit the lock is rarely free of waiters, and a service loop that only looked now and
    // then would read their acknowledgements late and hold every one of them up.
    void LockBehindWaiters() {
        for (int round = 0; round < kYieldRounds && waiting_.load(std::memory_order_acquire) > 0;
             ++round) {
            std::this_thread::yield();
        }
        mutex_.lock();
    }

private:
    static constexpr int kYieldRounds = 64;
    std::recursive_mutex mutex_;
    std::atomic<int> waiting_{0};
};

// The MQTT lock: every call into the MQTT client is made under it, handlers included, so it is
// recursive (a handler may publish). The service thread takes it again right after each
// yield while a stream lasts; a plain mutex would let it win that race every time and keep a
// host thread's publish or subscribe out for as long as the stream goes on. So the service
// loop takes it behind the threads that are already waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class MqttLock {
public:
    void lock() {
        waiting_.fetch_add(1, std::memory_order_acq_rel);
        mutex_.lock();
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
        turns_.fetch_add(1, std::memory_order_acq_rel);
    }
    // The threads waiting in lock() now.
    int Waiting() const { return waiting_.load(std::memory_order_acquire); }

    void unlock() {
        mutex_.unlock();
        if (behind_.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> guard(turn_mutex_);
            turn_taken_.notify_all();
        }
    }

    // Takes the lock once every thread that waited for it when this one came has had its turn
    // (or no thread waits any more). A waiter usually gets it within moments of the release,
    // while this thread yields the processor a few rounds; one that takes longer (a busy
    // machine, a long call ahead of it) is waited for on a condition its release tells, so
    // that the waiters come first whatever the scheduler does, and this thread comes next
    // however many new waiters arrive meanwhile.
    void LockBehindWaiters() {
        const uint64_t ahead = static_cast<uint64_t>(waiting_.load(std::memory_order_acquire));
        if (ahead > 0) {
            const uint64_t first = turns_.load(std::memory_order_acquire);
            auto served = [&] {
                return waiting_.load(std::memory_order_acquire) == 0 ||
                       turns_.load(std::memory_order_acquire) - first >= ahead;
            };
            for (int round = 0; round < kYieldRounds && !served(); ++round) {
                std::this_thread::yield();
            }
            if (!served()) {
                std::unique_lock<std::mutex> guard(turn_mutex_);
                behind_.store(true, std::memory_order_seq_cst);
                // The bound only guards against a release that came between the look and the
                // wait; each release while this thread waits tells it.
                while (!served()) {
                    turn_taken_.wait_for(guard, std::chrono::milliseconds(5));
                }
                behind_.store(false, std::memory_order_seq_cst);
            }
        }
        mutex_.lock();
    }

private:
    static constexpr int kYieldRounds = 64;
    std::recursive_mutex mutex_;
    std::atomic<int> waiting_{0};
    std::atomic<uint64_t> turns_{0};  // acquisitions through lock()
    // The service loop waiting behind the waiters, and the condition their releases tell.
    std::atomic<bool> behind_{false};
    std::mutex turn_mutex_;
    std::condition_variable turn_taken_;
};

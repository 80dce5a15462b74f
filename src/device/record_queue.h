// A bounded first-in first-out queue of heap records of one type. The inbound path (service
// thread) pushes, the host's receive calls pop; each queue has its own lock and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/platform.h"

template <typename Record>
class RecordQueue {
public:
    // The same for every queue: bounds the memory of a channel whose host never reads.
    static constexpr size_t kCapacity = 500000;

    RecordQueue() = default;
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Appends one record; when the queue already holds kCapacity entries the oldest is freed
    // first. Never fails. A null record is ignored.
    void Push(std::unique_ptr<Record> record) {
        if (!record) {
            return;
        }
        std::unique_ptr<Record> dropped;  // freed after the lock is released
        std::lock_guard<std::mutex> guard(lock_);
        if (entries_.size() >= kCapacity) {
            dropped = std::move(entries_.front());
            entries_.pop_front();
        }
        entries_.push_back(std::move(record));
    }

    // Appends count records under one lock, oldest first, with the capacity rule of Push
    // applied record by record. Null entries are skipped; the array's pointers are left empty.
    void PushMany(std::unique_ptr<Record>* records, size_t count) {
        if (records == nullptr || count == 0) {
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < count; ++i) {
            if (!records[i]) {
                continue;
            }
            if (entries_.size() >= kCapacity) {
                entries_.pop_front();
            }
            entries_.push_back(std::move(records[i]));
        }
    }

    // Removes and returns the oldest record as one step under the lock; empty when the queue
    // is empty. The caller owns (and frees) what it gets.
    std::unique_ptr<Record> Pop() {
        std::lock_guard<std::mutex> guard(lock_);
        if (entries_.empty()) {
            return nullptr;
        }
        std::unique_ptr<Record> oldest = std::move(entries_.front());
        entries_.pop_front();
        return oldest;
    }

    // Removes up to max_count of the oldest records under one lock into out[0..], oldest
    // first. Returns how many were taken.
    size_t PopMany(std::unique_ptr<Record>* out, size_t max_count) {
        if (out == nullptr || max_count == 0) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(lock_);
        size_t taken = 0;
        while (taken < max_count && !entries_.empty()) {
            out[taken++] = std::move(entries_.front());
            entries_.pop_front();
        }
        return taken;
    }

    size_t size() const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.size();
    }

    bool empty() const { return size() == 0; }

    // Frees and removes every entry.
    void clear() {
        std::deque<std::unique_ptr<Record>> released;
        {
            std::lock_guard<std::mutex> guard(lock_);
            released.swap(entries_);
        }
    }

private:
    mutable std::mutex lock_;
    std::deque<std::unique_ptr<Record>> entries_;
};

// The receive rule shared by every host receive call (CAN, CAN FD, data objects, GPS):
// - an empty queue with wait_ms <= 0 returns 0 and leaves the host's array untouched;
// - otherwise the whole array (count records) is zero-filled first;
// - when the queue cannot satisfy the whole request and wait_ms > 0, one plain sleep of
//   wait_ms follows (no early wake-up when records arrive, no second sleep);
// - then up to count records are delivered, oldest first, each popped, copied and freed.
// Returns the number delivered. A null array delivers nothing.
// Example: 5 queued, count 3, wait 100 -> 3 at once; again with count 3 -> 2 after 100 ms.
template <typename Record>
uint32_t ReceiveRecords(RecordQueue<Record>& queue, Record* out, uint32_t count, int32_t wait_ms) {
    if (out == nullptr) {
        return 0;
    }
    if (wait_ms <= 0 && queue.empty()) {
        return 0;
    }
    std::memset(static_cast<void*>(out), 0, static_cast<size_t>(count) * sizeof(Record));
    if (wait_ms > 0 && queue.size() < count) {
        platform::SleepMillis(static_cast<uint32_t>(wait_ms));
    }
    // Records are taken in chunks under the queue lock and copied outside it, so the
    // producer is never held up by the copy into the host's array.
    constexpr size_t kChunk = 256;
    std::unique_ptr<Record> taken[kChunk];
    uint32_t delivered = 0;
    while (delivered < count) {
        size_t want = count - delivered < kChunk ? count - delivered : kChunk;
        size_t got = queue.PopMany(taken, want);
        for (size_t i = 0; i < got; ++i) {
            std::memcpy(static_cast<void*>(&out[delivered + i]), taken[i].get(), sizeof(Record));
            taken[i].reset();
        }
        delivered += static_cast<uint32_t>(got);
        if (got < want) {
            break;
        }
    }
    return delivered;
}

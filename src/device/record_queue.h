// A bounded first-in first-out queue of records of one type, held by value. The inbound path
// (service thread) pushes a package's records at once, the host's receive calls copy them out
// in runs; each queue has its own lock and nothing else.
//
// Records live in blocks of about 16 KiB that are taken as the queue grows and given back as
// it drains, so memory follows the content: a queue that never held a record holds no block,
// and a drained one keeps at most one spare block for the next package.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/platform.h"

template <typename Record>
class RecordQueue {
    static_assert(std::is_trivially_copyable<Record>::value, "records are copied as bytes");

public:
    // The same for every queue: bounds the memory of a channel whose host never reads.
    static constexpr size_t kCapacity = 500000;
    static constexpr size_t kBlockRecords =
        sizeof(Record) < 16384 ? 16384 / sizeof(Record) : static_cast<size_t>(1);

    RecordQueue() = default;
    ~RecordQueue() { clear(); }
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Appends one record; when the queue already holds kCapacity records the oldest goes
    // first.
    void Push(const Record& record) { PushMany(&record, 1); }

    // Appends count records under one lock, oldest first, with the capacity rule of Push
    // applied record by record: the queue ends with its newest kCapacity records.
    void PushMany(const Record* records, size_t count) {
        if (records == nullptr || count == 0) {
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (count >= kCapacity) {
            DropOldest(size_);
            records += count - kCapacity;
            count = kCapacity;
        } else if (size_ + count > kCapacity) {
            DropOldest(size_ + count - kCapacity);
        }
        while (count > 0) {
            if (tail_ == nullptr || tail_used_ == kBlockRecords) {
                AppendBlock();
            }
            size_t run = std::min(count, kBlockRecords - tail_used_);
            std::memcpy(static_cast<void*>(tail_->records + tail_used_), records,
                        run * sizeof(Record));
            tail_used_ += run;
            size_ += run;
            records += run;
            count -= run;
        }
    }

    // Copies the oldest record to *out and removes it, as one step under the lock; false (and
    // *out untouched) when the queue is empty.
    bool Pop(Record* out) { return PopMany(out, 1) == 1; }

    // Copies up to max_count of the oldest records into out[0..], oldest first, and removes
    // them, under one lock. Returns how many were taken.
    size_t PopMany(Record* out, size_t max_count) {
        if (out == nullptr || max_count == 0) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(lock_);
        size_t taken = std::min(max_count, size_);
        for (size_t done = 0; done < taken;) {
            size_t run = std::min(taken - done, HeadEnd() - head_first_);
            std::memcpy(static_cast<void*>(out + done), head_->records + head_first_,
                        run * sizeof(Record));
            done += run;
            Consume(run);
        }
        return taken;
    }

    size_t size() const {
        std::lock_guard<std::mutex> guard(lock_);
        return size_;
    }

    bool empty() const { return size() == 0; }

    // Removes every record and gives every block back, the spare included.
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        DropOldest(size_);
        delete spare_;
        spare_ = nullptr;
    }

    // Bytes of the blocks the queue holds now, the spare included.
    size_t reserved_bytes() const {
        std::lock_guard<std::mutex> guard(lock_);
        return (blocks_ + (spare_ != nullptr ? 1 : 0)) * sizeof(Block);
    }

private:
    struct Block {
        Block* next;
        Record records[kBlockRecords];
    };

    // One past the last record of the head block.
    size_t HeadEnd() const { return head_ == tail_ ? tail_used_ : kBlockRecords; }

    void AppendBlock() {
        Block* block = spare_ != nullptr ? spare_ : new Block;
        spare_ = nullptr;
        block->next = nullptr;
        if (tail_ != nullptr) {
            tail_->next = block;
        } else {
            head_ = block;
            head_first_ = 0;
        }
        tail_ = block;
        tail_used_ = 0;
        ++blocks_;
    }

    // Removes count records (at most the head block's rest) from the front.
    void Consume(size_t count) {
        head_first_ += count;
        size_ -= count;
        if (size_ == 0 || head_first_ == kBlockRecords) {
            Block* emptied = head_;
            head_ = size_ == 0 ? nullptr : head_->next;
            head_first_ = 0;
            if (head_ == nullptr) {
                tail_ = nullptr;
                tail_used_ = 0;
            }
            --blocks_;
            if (spare_ == nullptr) {
                spare_ = emptied;
            } else {
                delete emptied;
            }
        }
    }

    void DropOldest(size_t count) {
        while (count > 0) {
            size_t run = std::min(count, HeadEnd() - head_first_);
            Consume(run);
            count -= run;
        }
    }

    mutable std::mutex lock_;
    Block* head_ = nullptr;  // oldest records, from head_first_ on
    size_t head_first_ = 0;
    Block* tail_ = nullptr;  // newest records, up to tail_used_
    size_t tail_used_ = 0;
    size_t size_ = 0;
    size_t blocks_ = 0;  // in the chain from head_ to tail_
    Block* spare_ = nullptr;
};

// The receive rule shared by every host receive call (CAN, CAN FD, data objects, GPS):
// - an empty queue with wait_ms <= 0 returns 0 and leaves the host's array untouched;
// - otherwise the whole array (count records) ends zero-filled behind what is delivered;
// - when the queue cannot satisfy the whole request and wait_ms > 0, one plain sleep of
//   wait_ms follows (no early wake-up when records arrive, no second sleep);
// - then up to count records are delivered, oldest first, taken out under the queue lock.
// Returns the number delivered. A null array delivers nothing.
// Example: 5 queued, count 3, wait 100 -> 3 at once; again with count 3 -> 2 after 100 ms.
template <typename Record>
uint32_t ReceiveRecords(RecordQueue<Record>& queue, Record* out, uint32_t count, int32_t wait_ms) {
    if (out == nullptr) {
        return 0;
    }
    size_t queued = queue.size();
    if (wait_ms <= 0 && queued == 0) {
        return 0;
    }
    bool zeroed = false;
    if (wait_ms > 0 && queued < count) {
        // The array reads as zeros during the wait, as it does after it.
        std::memset(static_cast<void*>(out), 0, static_cast<size_t>(count) * sizeof(Record));
        zeroed = true;
        platform::SleepMillis(static_cast<uint32_t>(wait_ms));
    }
    uint32_t delivered = static_cast<uint32_t>(queue.PopMany(out, count));
    if (!zeroed) {
        std::memset(static_cast<void*>(out + delivered), 0,
                    static_cast<size_t>(count - delivered) * sizeof(Record));
    }
    return delivered;
}

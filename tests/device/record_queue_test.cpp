#include "device/record_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

#include "tarncloud.h"

namespace {

using ErrorQueue = RecordQueue<ChannelErrorInfo>;
constexpr size_t kBlock = ErrorQueue::kBlockRecords;
constexpr size_t kCapacity = ErrorQueue::kCapacity;

ChannelErrorInfo Numbered(uint32_t number) {
    ChannelErrorInfo record{};
    record.error_code = number;
    return record;
}

// The queue beside a plain model of the same rules: push appends and drops the oldest beyond
// the capacity, pop takes the oldest.
class Checked {
public:
    void Push(size_t count) {
        std::vector<ChannelErrorInfo> batch;
        for (size_t i = 0; i < count; ++i) {
            batch.push_back(Numbered(next_));
            model_.push_back(next_++);
        }
        while (model_.size() > kCapacity) {
            model_.pop_front();
        }
        if (count == 1) {
            queue_.Push(batch[0]);
        } else {
            queue_.PushMany(batch.data(), batch.size());
        }
    }
    void Pop(size_t count) {
        std::vector<ChannelErrorInfo> out(count + 1, Numbered(0xDEAD));
        size_t expected = std::min(count, model_.size());
        ASSERT_EQ(queue_.PopMany(out.data(), count), expected);
        for (size_t i = 0; i < expected; ++i) {
            ASSERT_EQ(out[i].error_code, model_.front()) << "record " << i << " of " << count;
            model_.pop_front();
        }
        EXPECT_EQ(out[expected].error_code, 0xDEADu) << "nothing written behind the last";
    }
    void Check() const { EXPECT_EQ(queue_.size(), model_.size()); }
    ErrorQueue& queue() { return queue_; }

private:
    ErrorQueue queue_;
    std::deque<uint32_t> model_;
    uint32_t next_ = 1;
};

struct Step {
    bool push;
    size_t count;
};

// Runs of pushes and pops that start, end and cross block boundaries, and the capacity edge.
TEST(RecordQueueTest, KeepsOrderAndCapacityAcrossBlockBoundaries) {
    const std::vector<std::vector<Step>> cases = {
        {{true, 3}, {false, 1}, {false, 5}},
        {{true, kBlock}, {false, kBlock}, {true, 1}, {false, 1}},
        {{true, kBlock - 1}, {true, 2}, {false, kBlock}, {false, 2}},
        {{true, 3 * kBlock + 5}, {false, kBlock + 1}, {true, 7}, {false, 2 * kBlock}, {false, 99}},
        {{true, 1}, {true, 1}, {true, kBlock}, {false, 1}, {false, kBlock + 1}},
        // Full: each further record drops the oldest, also when it crosses into a new block.
        {{true, kCapacity}, {true, 1}, {true, kBlock + 3}, {false, 2}, {true, 5}, {false, kBlock}},
        // A batch larger than the capacity keeps its newest records only.
        {{true, 10}, {true, kCapacity + kBlock + 2}, {false, 3}, {true, 1}, {false, kBlock}},
        {{true, kCapacity - 1}, {true, 3}, {false, kCapacity}, {true, 2}, {false, 3}},
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE("case " + std::to_string(index));
        Checked checked;
        for (const Step& step : cases[index]) {
            if (step.push) {
                checked.Push(step.count);
            } else {
                checked.Pop(step.count);
            }
            checked.Check();
        }
    }
}

TEST(RecordQueueTest, PopOnAnEmptyQueueLeavesTheRecordAlone) {
    ErrorQueue queue;
    ChannelErrorInfo out = Numbered(77);
    EXPECT_FALSE(queue.Pop(&out));
    EXPECT_EQ(out.error_code, 77u);
    queue.Push(Numbered(5));
    EXPECT_TRUE(queue.Pop(&out));
    EXPECT_EQ(out.error_code, 5u);
    EXPECT_TRUE(queue.empty());
}

// Memory follows the content: nothing before the first record, the whole content while full
// (and no more while the oldest are being dropped), one spare block at most once drained.
TEST(RecordQueueTest, AQueueThatFilledAndDrainedGivesItsBlocksBack) {
    RecordQueue<CanReceiveRecord> queue;
    EXPECT_EQ(queue.reserved_bytes(), 0u);

    std::vector<CanReceiveRecord> package(1000);
    for (size_t pushed = 0; pushed < 2 * RecordQueue<CanReceiveRecord>::kCapacity;
         pushed += package.size()) {
        queue.PushMany(package.data(), package.size());
    }
    const size_t block_bytes = queue.kBlockRecords * sizeof(CanReceiveRecord) + 64;
    EXPECT_EQ(queue.size(), queue.kCapacity);
    EXPECT_GE(queue.reserved_bytes(), queue.size() * sizeof(CanReceiveRecord));
    EXPECT_LE(queue.reserved_bytes(), (queue.size() / queue.kBlockRecords + 3) * block_bytes);

    std::vector<CanReceiveRecord> host(4000);
    while (queue.PopMany(host.data(), host.size()) > 0) {
    }
    EXPECT_LE(queue.reserved_bytes(), block_bytes);
    queue.clear();
    EXPECT_EQ(queue.reserved_bytes(), 0u);
}

// One producer, one consumer: every record arrives once and in order.
TEST(RecordQueueTest, ConcurrentPushAndPopLoseNothing) {
    ErrorQueue queue;
    const uint32_t total = 200000;
    std::thread producer([&queue] {
        ChannelErrorInfo batch[1000];
        for (uint32_t i = 0; i < total; i += 1000) {
            for (uint32_t j = 0; j < 1000; ++j) {
                batch[j] = Numbered(i + j);
            }
            queue.PushMany(batch, 1000);
        }
    });
    uint32_t expected = 0;
    std::vector<ChannelErrorInfo> out(777);
    while (expected < total) {
        size_t got = queue.PopMany(out.data(), out.size());
        if (got == 0) {
            std::this_thread::yield();
        }
        for (size_t i = 0; i < got; ++i) {
            ASSERT_EQ(out[i].error_code, expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(queue.empty());
}

}  // namespace

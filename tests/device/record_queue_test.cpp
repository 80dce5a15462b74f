#include "device/record_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarncloud.h"

namespace {

std::unique_ptr<ChannelErrorInfo> Numbered(uint32_t number) {
    auto record = std::make_unique<ChannelErrorInfo>();
    record->error_code = number;
    return record;
}

TEST(RecordQueueTest, DeliversOldestFirstAndOwnsUntilPopped) {
    RecordQueue<ChannelErrorInfo> queue;
    EXPECT_EQ(queue.Pop(), nullptr);
    for (uint32_t i = 1; i <= 3; ++i) {
        queue.Push(Numbered(i));
    }
    queue.Push(nullptr);  // nothing to own: ignored
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.Pop()->error_code, 1u);
    EXPECT_EQ(queue.Pop()->error_code, 2u);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(RecordQueueTest, FullQueueDropsTheOldestOnEveryPush) {
    RecordQueue<ChannelErrorInfo> queue;
    const uint32_t pushes = RecordQueue<ChannelErrorInfo>::kCapacity + 1;
    for (uint32_t i = 0; i < pushes; ++i) {
        queue.Push(Numbered(i));
    }
    EXPECT_EQ(queue.size(), 500000u);
    EXPECT_EQ(queue.Pop()->error_code, 1u);  // record 0 is gone
    queue.Push(Numbered(pushes));
    queue.Push(Numbered(pushes + 1));
    EXPECT_EQ(queue.size(), 500000u);
    EXPECT_EQ(queue.Pop()->error_code, 3u);
}

TEST(RecordQueueTest, PushManyKeepsOrderAndTheCapacityRule) {
    RecordQueue<ChannelErrorInfo> queue;
    queue.Push(Numbered(0));
    const size_t batch = RecordQueue<ChannelErrorInfo>::kCapacity + 2;
    std::vector<std::unique_ptr<ChannelErrorInfo>> records;
    for (uint32_t i = 1; i <= batch; ++i) {
        records.push_back(Numbered(i));
    }
    records[5].reset();  // a hole is skipped
    queue.PushMany(records.data(), records.size());
    EXPECT_EQ(queue.size(), 500000u);
    // 500,002 records were offered (one slot was empty): records 0 and 1 made room.
    EXPECT_EQ(queue.Pop()->error_code, 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record, nullptr);
    }

    RecordQueue<ChannelErrorInfo> small;
    std::unique_ptr<ChannelErrorInfo> three[] = {Numbered(7), Numbered(8), Numbered(9)};
    small.PushMany(three, 3);
    std::unique_ptr<ChannelErrorInfo> out[4];
    ASSERT_EQ(small.PopMany(out, 4), 3u);
    EXPECT_EQ(out[0]->error_code, 7u);
    EXPECT_EQ(out[2]->error_code, 9u);
}

// One producer, one consumer: every record arrives once, in order, and nothing is lost or
// freed twice (the sanitizer build checks the latter).
TEST(RecordQueueTest, ConcurrentPushAndPopLoseNothing) {
    RecordQueue<ChannelErrorInfo> queue;
    const uint32_t total = 200000;
    std::thread producer([&queue] {
        std::unique_ptr<ChannelErrorInfo> batch[16];
        for (uint32_t i = 0; i < total; i += 16) {
            for (uint32_t j = 0; j < 16; ++j) {
                batch[j] = Numbered(i + j);
            }
            queue.PushMany(batch, 16);
        }
    });
    uint32_t expected = 0;
    while (expected < total) {
        std::unique_ptr<ChannelErrorInfo> record = queue.Pop();
        if (!record) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(record->error_code, expected);
        ++expected;
    }
    producer.join();
    EXPECT_TRUE(queue.empty());
}

}  // namespace

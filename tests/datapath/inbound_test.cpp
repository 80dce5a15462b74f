/*
 * Feeds hand-built packages through InboundPath::DealRawPackage and reads the outcome from the
 * FakeDevice: channel queues, GPS queue, repeat histories and last serial. A package whose serial
 * equals the last one is refused at once, so the tests change the serial between steps or put
 * another package in between to reach the later checks. The path then inflates bodies with flag
 * bit 0 set, compares frame packages with their history and hands the records to the queues. Each
 * test starts from a new device and path, so serials and histories never carry over.
 */
#include "datapath/inbound.h"

#include <gtest/gtest.h>

#include "package_builder.h"

using namespace datapath;
using testpkg::Bytes;
using testpkg::FakeDevice;

namespace {

class Inbound : public ::testing::Test {
protected:
    FakeDevice device;
    InboundPath path;

    // The size passed on is the package's full length, including the bytes ahead of the serial and
    // the checksum at the end.
    bool Deal(const Bytes& package) {
        return path.DealRawPackage(device, package.data(), static_cast<uint32_t>(package.size()));
    }
};

}  // namespace

// Channels are dealt round robin: of 1000 records, indexes 0, 3, ... 999 go to channel 0 (334) and
// 1, 4, ... 997 to channel 1 (333). The remaining 333 name channel 5, which is not initialised on
// this device.
TEST_F(Inbound, Kind1RecordsReachTheirChannelsInOrderWithOnePushPerQueue) {
    Bytes body = testpkg::CanBody(1577836800000ULL, 1000, {0, 1, 5});
    ASSERT_TRUE(Deal(testpkg::Package(0, 1, body)));  // serial 0 first: last serial starts at -1
    EXPECT_EQ(device.last_serial, 0);
    auto& ch0 = device.channel(0).can;
    ASSERT_EQ(ch0.size(), 334u);
    ASSERT_EQ(device.channel(1).can.size(), 333u);
    EXPECT_EQ(device.channel(0).push_calls, 1);
    EXPECT_EQ(device.channel(1).push_calls, 1);
    // Base time is in milliseconds and record time in units of 100 microseconds: base * 1000 +
    // time * 100. Record 0 has time 1, giving +100. The next one on channel 0 is record 3 with
    // time 4, giving +400.
    EXPECT_EQ(ch0[0].timestamp, 1577836800000000ULL + 100);
    EXPECT_EQ(ch0[1].timestamp, 1577836800000000ULL + 400);
    EXPECT_EQ(ch0[1].frame.can_id, 0x103u);
    EXPECT_EQ(ch0[1].frame.data[0], 3);
    EXPECT_EQ(ch0[333].frame.can_id, 0x100u + 999);
    // The history takes one entry per package, not one per record.
    EXPECT_EQ(device.can_history.size(), 1u);
}

TEST_F(Inbound, Kind17IsReadLikeKind1) {
    ASSERT_TRUE(Deal(testpkg::Package(4, 17, testpkg::CanBody(10, 3, {1}))));
    EXPECT_EQ(device.channel(1).can.size(), 3u);
}

TEST_F(Inbound, SameSerialTwiceIsRejected) {
    Bytes package = testpkg::Package(9, 1, testpkg::CanBody(10, 2, {0}));
    EXPECT_TRUE(Deal(package));
    EXPECT_FALSE(Deal(package));
    EXPECT_EQ(device.channel(0).can.size(), 2u);
}

// The package in between replaces the last serial, so the second delivery gets past the serial
// check and only the history can stop it. GPS packages have no such history and are delivered
// again.
TEST_F(Inbound, RepeatAfterAnotherPackageIsRejectedForFramesButNotForGps) {
    struct Case {
        uint8_t kind;
        Bytes body;
        bool repeat_rejected;
    };
    Bytes gps;
    for (int i = 0; i < 24; ++i) gps.push_back(0);
    gps[13] = 1;  // a plausible date, not that it matters here
    const Case cases[] = {
        {1, testpkg::CanBody(10, 2, {0}), true},
        {17, testpkg::CanBody(10, 2, {0}), true},
        {3, testpkg::FdBody(24, 2, {0}, 0), true},
        {4, testpkg::FdBody(80, 2, {0}, 0x0010), true},
        {2, gps, false},
        {5, Bytes(32, 0), false},
    };
    for (const Case& c : cases) {
        // A new device and path for each case allow serials 20 and 21 to be reused without one
        // case's history affecting the next.
        FakeDevice fresh;
        InboundPath inbound;
        Bytes first = testpkg::Package(20, c.kind, c.body);
        Bytes other = testpkg::Package(21, 9, {});
        ASSERT_TRUE(inbound.DealRawPackage(fresh, first.data(), first.size())) << int(c.kind);
        ASSERT_TRUE(inbound.DealRawPackage(fresh, other.data(), other.size()));
        size_t before = fresh.total();
        EXPECT_EQ(inbound.DealRawPackage(fresh, first.data(), first.size()), !c.repeat_rejected)
            << int(c.kind);
        // A rejected repeat leaves the total unchanged, while an accepted one adds the same
        // records again and doubles it.
        EXPECT_EQ(fresh.total(), c.repeat_rejected ? before : 2 * before) << int(c.kind);
    }
}

// The repeat key is the serial plus the first record's time. Serial 30 with time 77 is refused
// even though its base time changed from 1000 to 999999. Serial 31 in between keeps the
// last-serial check out of the way.
TEST_F(Inbound, RepeatKeyIgnoresTheBaseTime) {
    ASSERT_TRUE(Deal(testpkg::Package(30, 1, testpkg::CanBody(1000, 1, {0}, 77))));
    ASSERT_TRUE(Deal(testpkg::Package(31, 1, testpkg::CanBody(1000, 1, {0}, 78))));
    EXPECT_FALSE(Deal(testpkg::Package(30, 1, testpkg::CanBody(999999, 1, {0}, 77))));
    // The same first time with another serial is a new package.
    EXPECT_TRUE(Deal(testpkg::Package(32, 1, testpkg::CanBody(1000, 1, {0}, 77))));
}

TEST_F(Inbound, HistoriesAreIndependentAndKeepTheNewest1000) {
    // Kind-3 and kind-4 packages with the same first timestamp and serial do not collide.
    ASSERT_TRUE(Deal(testpkg::Package(1, 3, testpkg::FdBody(24, 1, {0}, 0, 555))));
    // Serial 2 goes first so that the kind-4 package with serial 1 is not refused merely for
    // following the kind-3 package with serial 1.
    ASSERT_TRUE(Deal(testpkg::Package(2, 4, testpkg::FdBody(80, 1, {0}, 0x10, 555))));
    ASSERT_TRUE(Deal(testpkg::Package(1, 4, testpkg::FdBody(80, 1, {0}, 0x10, 555))));
    EXPECT_FALSE(Deal(testpkg::Package(2, 4, testpkg::FdBody(80, 1, {0}, 0x10, 555))));

    // This package is the oldest entry. With the 999 that follow it fills the history to exactly
    // 1000, so the next new kind-1 package pushes it out.
    Bytes old_package = testpkg::Package(100, 1, testpkg::CanBody(0, 1, {0}, 5));
    ASSERT_TRUE(Deal(old_package));
    // Serials wrap modulo 256 and so repeat within the loop, but each package has its own first
    // time (1000 to 1998), which keeps every key distinct.
    for (uint32_t i = 0; i < 999; ++i) {
        ASSERT_TRUE(Deal(
            testpkg::Package(static_cast<uint8_t>(i), 1, testpkg::CanBody(0, 1, {0}, 1000 + i))));
    }
    EXPECT_EQ(device.can_history.size(), 1000u);
    Bytes other = testpkg::Package(101, 9, {});
    ASSERT_TRUE(Deal(other));
    EXPECT_FALSE(Deal(old_package));  // still among the newest 1000
    ASSERT_TRUE(Deal(testpkg::Package(7, 1, testpkg::CanBody(0, 1, {0}, 5000))));
    EXPECT_TRUE(Deal(old_package));  // pushed out: delivered again
}

TEST_F(Inbound, RecordCountsAndTrailingBytes) {
    // Kind 1 with a 7-byte body: no base time, no records, accepted.
    EXPECT_TRUE(Deal(testpkg::Package(1, 1, Bytes(7, 0))));
    // Kind 3 body of 50 bytes: 2 records, the 2 trailing bytes ignored.
    Bytes body = testpkg::FdBody(24, 2, {0}, 0);
    body.push_back(0xFF);
    body.push_back(0xFF);
    EXPECT_TRUE(Deal(testpkg::Package(2, 3, body)));
    EXPECT_EQ(device.channel(0).can.size(), 2u);
    // Kind 9: accepted, nothing delivered, serial remembered.
    size_t before = device.total();
    EXPECT_TRUE(Deal(testpkg::Package(3, 9, Bytes(100, 1))));
    EXPECT_EQ(device.total(), before);
    EXPECT_EQ(device.last_serial, 3);
}

// Three of the first five records name channel 5 and are dropped without failing the package. The
// sixth names channel 0 but carries flag 0x0004, so channel 0 still ends with one record.
TEST_F(Inbound, UninitialisedChannelsAndDiscardedRecordsAreSkipped) {
    Bytes body;
    for (uint8_t ch : {5, 0, 5, 1, 5}) testpkg::PutFdRecord(body, 24, 10 + ch, 1, 0, ch, 8);
    testpkg::PutFdRecord(body, 24, 99, 1, 0x0004, 0, 8);  // marked for discarding
    EXPECT_TRUE(Deal(testpkg::Package(1, 3, body)));
    EXPECT_EQ(device.channel(0).can.size(), 1u);
    EXPECT_EQ(device.channel(1).can.size(), 1u);
}

// Merging does not bypass the channel check: of channels 0, 1, 5 and 3 only the first two are
// initialised. Their records keep their channel number and reach the shared queue in one push.
TEST_F(Inbound, MergedReceptionSendsInitialisedChannelsToTheDeviceLevelChannel) {
    device.merged = true;
    Bytes body = testpkg::CanBody(0, 4, {0, 1, 5, 3});
    EXPECT_TRUE(Deal(testpkg::Package(1, 1, body)));
    EXPECT_EQ(device.channel(0).total() + device.channel(1).total(), 0u);
    ASSERT_EQ(device.device_level.objects.size(), 2u);
    EXPECT_EQ(device.device_level.objects[0].channel, 0);
    EXPECT_EQ(device.device_level.objects[1].channel, 1);
    EXPECT_EQ(device.device_level.push_calls, 1);
}

// Times are moved eight hours ahead on delivery, carrying into the date: 2019-12-31 20:00:01
// becomes 2020-01-01 04:00:01. A kind-18 record is three 32-bit words followed by six 16-bit date
// and time fields, 24 bytes in all.
TEST_F(Inbound, GpsKindsGoToTheGpsQueue) {
    Bytes body;
    for (int i = 0; i < 2; ++i) {
        testpkg::Put32(body, 0);
        testpkg::Put32(body, 0);
        testpkg::Put32(body, 0);
        for (uint16_t v : {2019, 12, 31, 20, 0, i}) testpkg::Put16(body, v);
    }
    EXPECT_TRUE(Deal(testpkg::Package(1, 18, body)));
    ASSERT_EQ(device.gps.size(), 2u);
    EXPECT_EQ(device.gps[1].year, 2020);
    EXPECT_EQ(device.gps[1].hour, 4);
    EXPECT_EQ(device.gps[1].second, 1);
    // Three records of 32 bytes and 5 trailing bytes, which are ignored; the queue grows from 2 to
    // 5.
    Bytes fmt2(32 * 3 + 5, 0);
    EXPECT_TRUE(Deal(testpkg::Package(2, 5, fmt2)));
    EXPECT_EQ(device.gps.size(), 5u);
}

TEST_F(Inbound, DecompressionLimits) {
    // 8 + 26,214 * 20 = 524,288 bytes: exactly the buffer.
    Bytes exact = testpkg::CanBody(1000, (kInflateBufferSize - 8) / 20, {0});
    ASSERT_EQ(exact.size(), kInflateBufferSize);
    EXPECT_TRUE(Deal(testpkg::Package(1, 1, testpkg::Compress(exact), 0x01)));
    EXPECT_EQ(device.channel(0).can.size(), (kInflateBufferSize - 8) / 20);

    // One byte more than the buffer holds is enough to refuse the package; nothing is delivered
    // from the part that would fit.
    Bytes bomb(kInflateBufferSize + 1, 0);
    EXPECT_FALSE(Deal(testpkg::Package(2, 1, testpkg::Compress(bomb), 0x01)));
    EXPECT_EQ(device.last_serial, 2);  // counted as seen before decompression

    // Each failing package below has a new serial, so the refusal comes from decompression and not
    // from the last-serial check. Half a stream, a broken zlib header and an empty body all fail.
    Bytes truncated = testpkg::Compress(testpkg::CanBody(1, 10, {0}));
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(Deal(testpkg::Package(3, 1, truncated, 0x01)));
    Bytes corrupt = testpkg::Compress(testpkg::CanBody(1, 10, {0}));
    corrupt[0] = 0x00;  // not a zlib header
    EXPECT_FALSE(Deal(testpkg::Package(4, 1, corrupt, 0x01)));
    EXPECT_FALSE(Deal(testpkg::Package(5, 1, {}, 0x01)));

    // Flags bits other than 0 are ignored.
    EXPECT_TRUE(Deal(testpkg::Package(6, 1, testpkg::CanBody(1, 1, {1}), 0xFE)));
    EXPECT_EQ(device.channel(1).can.size(), 1u);
}

// Neither call gets as far as a serial, so the last serial keeps its starting value of -1.
TEST_F(Inbound, NullAndEmptyPayloads) {
    EXPECT_FALSE(path.DealRawPackage(device, nullptr, 10));
    uint8_t byte = 0;
    EXPECT_FALSE(path.DealRawPackage(device, &byte, 0));
    EXPECT_EQ(device.last_serial, -1);
}

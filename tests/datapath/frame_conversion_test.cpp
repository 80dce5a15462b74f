/*
 * Checks how raw device records become receive records, error records and DataObjects, and how
 * they are filed by channel. The conversion tests call single functions with tables of input bits
 * and expected fields. The filing tests put raw records into a ChannelBatch, which passes them to
 * its FakeChannel only on Flush, and then count what lies in each queue. A channel either has
 * separate queues for CAN, CAN FD and errors, or takes everything as DataObjects in one.
 */
#include "datapath/frame_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "package_builder.h"

using namespace datapath;

TEST(CanReceiveFromRaw, TimestampAndIdentifierFlags) {
    RawCanRecord record{};
    record.time = 12345;
    record.id = 0x123;
    record.dlc = 8;
    // The base is in milliseconds, the record's time in units of 100 us and the result in
    // microseconds: 1577836800000 * 1000 + 12345 * 100 = 1577836801234500.
    EXPECT_EQ(CanReceiveFromRaw(record, 1577836800000ULL).timestamp, 1577836801234500ULL);
    // Offsets beyond 71 minutes do not wrap in 32 bits.
    record.time = 0xFFFFFFFFu;
    EXPECT_EQ(CanReceiveFromRaw(record, 0).timestamp, 0xFFFFFFFFULL * 100);

    struct Case {
        uint16_t flags;
        uint32_t can_id;
    };
    // Flag 0x0040 sets bit 31 of can_id, 0x0020 bit 30 and 0x0080 bit 29; the three are
    // independent, so 0x00E0 sets them all. The low four flag bits leave no trace in can_id.
    const Case cases[] = {{0x0000, 0x00000123}, {0x0040, 0x80000123}, {0x0020, 0x40000123},
                          {0x0080, 0x20000123}, {0x00E0, 0xE0000123}, {0x000F, 0x00000123}};
    for (const Case& c : cases) {
        record.flags = c.flags;
        EXPECT_EQ(CanReceiveFromRaw(record, 0).frame.can_id, c.can_id) << std::hex << c.flags;
    }
}

TEST(CanReceiveFromRawFd, ClassicAndFdFrames) {
    RawCanFdRecord record{};
    record.timestamp = 42;
    record.id = 0xFFFFFFFF;  // type bits ignored
    // 0x0300 comes out as 0x03 in the frame's flags and 0x0040 as bit 31 of can_id, while 0x0080
    // has no effect here. With the id cut to its low 29 bits, 0x1FFFFFFF, that gives 0x9FFFFFFF.
    record.flags = 0x0310 | 0x0040 | 0x0080;
    record.len = 12;
    for (int i = 0; i < 64; ++i) record.data[i] = static_cast<uint8_t>(i + 1);
    CanFdReceiveRecord fd = CanFdReceiveFromRawFd(record);
    EXPECT_EQ(fd.frame.can_id, 0x9FFFFFFFu);  // no error-frame bit from these kinds
    EXPECT_EQ(fd.frame.flags, 0x03);
    EXPECT_EQ(fd.frame.len, 12);
    EXPECT_EQ(fd.frame.data[11], 12);
    // The record holds 13 at this place, but only len bytes are taken over and the rest of the
    // frame stays 0.
    EXPECT_EQ(fd.frame.data[12], 0);
    EXPECT_EQ(fd.timestamp, 42u);
    record.len = 200;  // never more than the data area
    EXPECT_EQ(CanFdReceiveFromRawFd(record).frame.len, 64);
    EXPECT_EQ(CanFdReceiveFromRawFd(record).frame.data[63], 64);

    record.len = 5;
    CanReceiveRecord classic = CanReceiveFromRawFd(record);
    EXPECT_EQ(classic.frame.can_dlc, 5);
    EXPECT_EQ(classic.frame.data[4], 5);
    EXPECT_EQ(classic.frame.data[5], 0);
    record.len = 20;
    // A classic frame carries at most 8 bytes, so a length of 20 is cut to 8.
    EXPECT_EQ(CanReceiveFromRawFd(record).frame.can_dlc, 8);
}

TEST(MakeErrorInfo, CodeTable) {
    struct Case {
        uint8_t d0, d1;
        uint32_t code;
        uint8_t passive0;
    };
    // d0 picks the code, and d1 matters for 0xE1: the rows with 0xFF show that 0x00, 0xE2 and 0x07
    // ignore it. Under 0xE1, bit 3 writes 01 into the top two bits of the passive byte and keeps
    // the lower six, so 0xD9 from bit 1 becomes 0x59 for 0x0A, and bit 3 alone gives 0x40.
    const Case cases[] = {
        {0x00, 0xFF, 0x00, 0x00}, {0xE2, 0xFF, 0x02, 0x00}, {0xE3, 0x00, 0x04, 0x00},
        {0xE4, 0x00, 0x20, 0x00}, {0xE5, 0x00, 0x01, 0x00}, {0x07, 0xFF, 0x07, 0x00},
        {0xE1, 0x00, 0x10, 0x00},  // no bit: stays 0x10
        {0xE1, 0x01, 0x04, 0x00}, {0xE1, 0x02, 0x04, 0xD9}, {0xE1, 0x04, 0x04, 0xC8},
        {0xE1, 0x06, 0x04, 0xC8},  // bit 2 overrides bit 1
        {0xE1, 0x08, 0x04, 0x40}, {0xE1, 0x10, 0x04, 0x80}, {0xE1, 0x20, 0x04, 0xDC},
        {0xE1, 0x0A, 0x04, 0x59},  // class 1 over segment 0x19 of bit 1
        {0xE1, 0x40, 0x01, 0x00}, {0xE1, 0x80, 0x10, 0x00},
    };
    for (const Case& c : cases) {
        ChannelErrorInfo info = MakeErrorInfo(c.d0, c.d1, 0x33, 0x44);
        EXPECT_EQ(info.error_code, c.code) << std::hex << int(c.d0) << " " << int(c.d1);
        EXPECT_EQ(info.passive_error[0], c.passive0) << std::hex << int(c.d0) << " " << int(c.d1);
        // The last two arguments pass through unchanged for each code.
        EXPECT_EQ(info.passive_error[1], 0x33);
        EXPECT_EQ(info.passive_error[2], 0x44);
        EXPECT_EQ(info.arbitration_lost, 0);
    }
}

TEST(MakeErrorData, TypeTable) {
    struct Case {
        uint8_t d0, d1, type, subtype, state;
    };
    // 0xE2 to 0xE4 give a node state of 2 to 4 and no type; 0xE1 and 0xE5 give type 1. Only with
    // type 1 does d1 choose the subtype, and of bits 0 and 1 the higher wins: 0x03 gives 2. The
    // rows with 0xFF in d1 and another type keep subtype 0.
    const Case cases[] =
        {
            {0x00, 0xFF, 0, 0, 0}, {0xE2, 0xFF, 0, 0, 2},
            {0xE3, 0, 0, 0, 3},    {0xE4, 0, 0, 0, 4},
            {0xE5, 0, 1, 6, 0},    {0x07, 0xFF, 7, 0, 0},
            {0xE1, 0, 1, 0, 0},    {0xE1, 0x01, 1, 1, 0},
            {0xE1, 0x03, 1, 2, 0}, {0xE1, 0x04, 1, 3, 0},
            {0xE1, 0x08, 1, 4, 0}, {0xE1, 0x10, 1, 5, 0},
            {0xE1, 0x20, 1, 6, 0}, {0xE1, 0x80, 1, 6, 0},
            {0xE5, 0x01, 1, 1, 0},  // a bit of d1 overrides 0xE5's subtype
            {0x01, 0x02, 1, 2, 0},  // any d0 that makes the type 1
        };
    for (const Case& c : cases) {
        DataObjectErrorPart error = MakeErrorData(c.d0, c.d1, 0x33, 0x44);
        EXPECT_EQ(error.error_type, c.type) << std::hex << int(c.d0) << " " << int(c.d1);
        EXPECT_EQ(error.error_subtype, c.subtype) << std::hex << int(c.d0) << " " << int(c.d1);
        EXPECT_EQ(error.node_state, c.state);
        EXPECT_EQ(error.counter1, 0x33);
        EXPECT_EQ(error.counter2, 0x44);
        // The function is given no time, so the timestamp stays 0.
        EXPECT_EQ(error.timestamp, 0u);
    }
}

TEST(GpsFromFmt2, SignMagnitudeValuesAndLocalTime) {
    RawGpsFmt2Record record{};
    record.value1_word = 0x4098967F;            // negative, 9,999,999 millionths
    // 0xB sets bits 31, 29 and 28 but not the sign in bit 30, so the value stays positive.
    record.value2_word = 0xB0000000 | 1234567;  // bits other than 30 and 0-27 ignored
    // The set upper half must not count: 123 tenths give 12.3.
    record.value3_word = 0xFFFF0000 | 123;
    GpsRecord fix = GpsFromFmt2(record);
    EXPECT_EQ(fix.value1, -(9999999.0f / 1000000.0f));
    EXPECT_NEAR(fix.value1, -9.999999f, 1e-6);
    EXPECT_EQ(fix.value2, 1234567.0f / 1000000.0f);
    EXPECT_EQ(fix.value3, 123.0f * 0.1f);
    // A time word of 0 leaves the date empty instead of giving 1970. The OR is 0 only if each of
    // the six fields is 0.
    EXPECT_EQ(fix.year | fix.month | fix.day | fix.hour | fix.minute | fix.second, 0);

    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    // In POSIX notation JST-9 lies nine hours ahead of UTC, so midnight UTC must come out as hour
    // 9. A fixed zone makes the result the same on any machine; tzset makes the C library take it
    // up.
    setenv("TZ", "JST-9", 1);
    tzset();
    // 2020-01-01 00:00:00 UTC plus 0.999999 s, bits 56-62 set as noise.
    record.time_word = 0xFF00000000000000ULL | (1577836800ULL * 1000000ULL + 999999ULL);
    fix = GpsFromFmt2(record);
    EXPECT_EQ(fix.year, 2020);
    EXPECT_EQ(fix.month, 1);
    EXPECT_EQ(fix.day, 1);
    EXPECT_EQ(fix.hour, 9);
    EXPECT_EQ(fix.minute, 0);
    // The 0.999999 s are cut off, not rounded up to the next second.
    EXPECT_EQ(fix.second, 0);
    // The environment belongs to the whole process, so the old zone is put back for the tests that
    // follow. An empty saved text stands for a variable that was not set.
    if (saved.empty())
        unsetenv("TZ");
    else
        setenv("TZ", saved.c_str(), 1);
    tzset();
}

// The checks go by byte offset because the layout itself is what must hold: type at 0, channel at
// 1, the frame at 24 with its data from 32, 100 bytes in all. The frame's flags word is 1 for CAN
// FD and 0 for classic CAN.
TEST(WrapReceiveRecord, DataObjectLayout) {
    CanFdReceiveRecord fd{};
    fd.frame.can_id = 0x123;
    fd.frame.len = 64;
    for (int i = 0; i < 64; ++i) fd.frame.data[i] = static_cast<uint8_t>(0x80 + i);
    fd.timestamp = 99;
    DataObject object = WrapReceiveRecord(fd, 3);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&object);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 3);
    EXPECT_EQ(object.u.frame.timestamp, 99u);
    EXPECT_EQ(object.u.frame.flags, 1u);
    EXPECT_EQ(bytes[32], 0x80);  // data bytes at 32-95
    EXPECT_EQ(bytes[95], 0x80 + 63);
    // The 64 data bytes end at 95; the last four bytes of the object must be 0 and not chance
    // memory.
    for (int i = 96; i < 100; ++i) EXPECT_EQ(bytes[i], 0);

    CanReceiveRecord classic{};
    classic.frame.can_id = 0x7FF;
    classic.frame.can_dlc = 8;
    classic.frame.data[7] = 0x55;
    object = WrapReceiveRecord(classic, 1);
    bytes = reinterpret_cast<const uint8_t*>(&object);
    EXPECT_EQ(object.u.frame.flags, 0u);
    EXPECT_EQ(bytes[39], 0x55);  // frame at 24, its data at 32-39
    // A classic frame is much shorter than the space for it, so everything behind its 8 data bytes
    // must be cleared.
    for (int i = 40; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;

    object = WrapErrorData(MakeErrorData(0x07, 0, 1, 2), 4);
    EXPECT_EQ(object.data_type, 2);
    EXPECT_EQ(object.channel, 4);
    EXPECT_EQ(object.u.error.error_type, 7);
    EXPECT_EQ(object.u.error.timestamp, 0u);
}

// Two channels that differ in how they take records. The last field of identity is the mode: false
// files by kind into separate queues, true wraps each record as a DataObject. The second is the
// channel number, which plain uses to pick its records.
class ChannelFiling : public ::testing::Test {
protected:
    testpkg::FakeChannel plain;
    testpkg::FakeChannel merged;
    void SetUp() override {
        plain.identity = {2, 1, false};
        merged.identity = {2, 0, true};
    }
};

TEST_F(ChannelFiling, CanRecordsByTypeAndChannel) {
    ChannelBatch batch(&plain);
    RawCanRecord record{};
    record.channel = 1;
    record.id = 0x123;
    EXPECT_TRUE(AddCanDataFrame(batch, record, 0));
    // The top three bits of the id are the record type: 0 above is a data frame, 3 an error. For
    // an error, data[0] and data[1] are the d0 and d1 of MakeErrorInfo, so 0xE1 with 0x40 gives
    // code 0x01.
    record.id = (3U << 29) | 0x1;  // error record
    record.data[0] = 0xE1;
    record.data[1] = 0x40;
    EXPECT_TRUE(AddCanDataFrame(batch, record, 0));
    record.id = (5U << 29) | 0x1;  // unknown type: dropped, not handled
    // The result tells whether the type was known, not whether something was queued: the record
    // for channel 2 below gives true although it is passed over.
    EXPECT_FALSE(AddCanDataFrame(batch, record, 0));
    record.id = 0x124;
    record.channel = 2;  // another channel: handled, nothing queued
    EXPECT_TRUE(AddCanDataFrame(batch, record, 0));
    EXPECT_EQ(plain.total(), 0u);  // nothing until the batch is flushed
    batch.Flush();
    ASSERT_EQ(plain.can.size(), 1u);
    EXPECT_EQ(plain.can[0].frame.can_id, 0x123u);
    ASSERT_EQ(plain.errors.size(), 1u);
    EXPECT_EQ(plain.errors[0].error_code, 0x01u);
    EXPECT_TRUE(plain.objects.empty());
}

TEST_F(ChannelFiling, CanFdRecordsGoToTheirQueues) {
    ChannelBatch batch(&plain);
    RawCanFdRecord record{};
    record.channel = 1;
    record.len = 8;
    // Bit 0x0010 alone decides between the two frame queues; the length of 8 would suit either.
    record.flags = 0x0010;  // CAN FD frame, even in a package of 24-byte records
    EXPECT_TRUE(AddCanCanfdDataFrame(batch, record));
    record.flags = 0x0000;
    EXPECT_TRUE(AddCanCanfdDataFrame(batch, record));
    // 0x0090 is the error bit 0x0080 together with the CAN FD bit. The error bit has to be tested
    // first, because the frame conversion ignores it and would make an ordinary frame of the
    // record.
    record.flags = 0x0090;  // error record wins over the frame bit
    record.data[0] = 0x07;
    EXPECT_TRUE(AddCanCanfdDataFrame(batch, record));
    batch.Flush();
    EXPECT_EQ(plain.canfd.size(), 1u);
    EXPECT_EQ(plain.can.size(), 1u);
    ASSERT_EQ(plain.errors.size(), 1u);
    EXPECT_EQ(plain.errors[0].error_code, 7u);
}

TEST_F(ChannelFiling, DataObjectModeWrapsEverything) {
    ChannelBatch batch(&merged);
    RawCanRecord can{};
    can.channel = 5;  // accepted whatever its channel
    can.id = 0x10;
    can.time = 10;
    // The base time is 1 ms and the record's time 10 units of 100 us, so the object's timestamp is
    // 1000 + 1000 = 2000.
    EXPECT_TRUE(AddCanDataFrame(batch, can, 1));
    can.id = 3U << 29;
    can.data[0] = 0x07;
    EXPECT_TRUE(AddCanDataFrame(batch, can, 1));
    RawCanFdRecord fd{};
    fd.channel = 6;
    fd.flags = 0x0010;
    fd.len = 64;
    fd.timestamp = 77;
    EXPECT_TRUE(AddCanCanfdDataFrame(batch, fd));
    batch.Flush();
    // In this mode the separate queues stay empty, and the single queue keeps the order in which
    // the records were added.
    EXPECT_EQ(merged.can.size() + merged.canfd.size() + merged.errors.size(), 0u);
    ASSERT_EQ(merged.objects.size(), 3u);
    EXPECT_EQ(merged.objects[0].data_type, 1);
    // The channel comes from the record, not from the receiving channel's identity, so a reader of
    // the merged queue can tell the sources apart.
    EXPECT_EQ(merged.objects[0].channel, 5);
    EXPECT_EQ(merged.objects[0].u.frame.timestamp, 2000u);
    EXPECT_EQ(merged.objects[1].data_type, 2);
    EXPECT_EQ(merged.objects[1].u.error.error_type, 7);
    EXPECT_EQ(merged.objects[2].channel, 6);
    EXPECT_EQ(merged.objects[2].u.frame.flags, 1u);
    EXPECT_EQ(merged.objects[2].u.frame.frame.len, 64);
}

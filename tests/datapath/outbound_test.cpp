/*
 * Checks the way from host transmit records to published package bytes: single records are
 * converted and their fields compared, then whole batches are sent and the packages read back at
 * fixed offsets. A fixed clock makes the time fields exact, and a recording publisher keeps topic
 * and bytes in place of a connection. The tests own the serial counter and hand it to the send
 * functions, which advance it even when building or publishing fails.
 */
#include "datapath/outbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapath/byte_order.h"
#include "datapath/raw_codec.h"
#include "package_builder.h"
#include "support/test_clock.h"

using namespace datapath;
using testpkg::Bytes;

namespace {

// Microseconds since the epoch. The fraction of 654321 is there to be lost: records must show
// 1700000000 as seconds or 1700000000000000 as microseconds.
constexpr uint64_t kFixedNow = 1700000000ULL * 1000000ULL + 654321ULL;

// clock_ is built before SetUp runs and lives until the test is over, so the time set here holds
// for the whole test body.
class ClockFixture : public ::testing::Test {
protected:
    void SetUp() override { TestClock::Set(kFixedNow); }

private:
    TestClock clock_;
};

// All eight data bytes are filled whatever dlc says, byte i with 0xA0 + i. A test can thus tell
// bytes that were cut off from bytes that were carried. dlc is not limited, so lengths such as 15
// can be tried.
CanTransmitRecord Classic(uint32_t can_id, uint8_t dlc, uint32_t transmit_type) {
    CanTransmitRecord record{};
    record.frame.can_id = can_id;
    record.frame.can_dlc = dlc;
    for (int i = 0; i < 8; ++i) record.frame.data[i] = static_cast<uint8_t>(0xA0 + i);
    record.transmit_type = transmit_type;
    return record;
}

// Copies the package before returning result, so a publish that is made to fail still appears in
// sent. That separates a package that was refused by the publisher from one that was never built.
struct RecordingPublisher final : PackagePublisher {
    struct Sent {
        std::string topic;
        Bytes package;
    };
    std::vector<Sent> sent;
    bool result = true;
    bool Publish(const char* topic, const uint8_t* package, uint32_t package_len) override {
        sent.push_back({topic, Bytes(package, package + package_len)});
        return result;
    }
};

const char kTopic[] = "/s2d/d/u1/can-common/d9/raw";

}  // namespace

using OutboundRecords = ClockFixture;

TEST_F(OutboundRecords, ClassicRecordFlagMappings) {
    struct Case {
        uint32_t can_id, transmit_type;
        uint16_t raw_flags, fd_flags;
    };
    // The top three id bits move into the flags: bit 31 gives 0x40, bit 30 gives 0x20 and bit 29
    // gives 0x80. The transmit type fills the low bits, four in the classic form and two in the
    // other. For 0xC0000001 with type 6 that is 0x60 + 6 = 0x66, and 0x60 + (6 & 3) = 0x62.
    const Case cases[] = {
        {0x80000123, 1, 0x0041, 0x0041},
        {0xC0000001, 6, 0x0066, 0x0062},  // only 2 bits of the type fit the CAN/CAN FD form
        {0x20000005, 0xFF, 0x008F, 0x0083},
        {0x000007FF, 0, 0x0000, 0x0000},
    };
    for (const Case& c : cases) {
        CanTransmitRecord frame = Classic(c.can_id, 8, c.transmit_type);
        RawCanRecord raw;
        MakeRawCanRecord(3, frame, &raw);
        // Just the 29 id bits remain, since the flag bits travel separately: 0x80000123 becomes
        // 0x123.
        EXPECT_EQ(raw.id, c.can_id & 0x1FFFFFFFu);
        EXPECT_EQ(raw.flags, c.raw_flags) << std::hex << c.can_id;
        EXPECT_EQ(raw.time, 1700000000u);
        EXPECT_EQ(raw.channel, 3);
        EXPECT_EQ(raw.dlc, 8);
        EXPECT_EQ(raw.data[7], 0xA7);

        RawCanFdRecord fd;
        MakeRawCanFdRecord(3, frame, &fd);
        EXPECT_EQ(fd.flags, c.fd_flags) << std::hex << c.can_id;
        EXPECT_EQ(fd.timestamp, 1700000000ULL * 1000000ULL);  // whole seconds
        EXPECT_EQ(fd.id, c.can_id & 0x1FFFFFFFu);
    }
}

TEST_F(OutboundRecords, ClassicDataIsLimitedToDlc) {
    RawCanFdRecord fd;
    MakeRawCanFdRecord(0, Classic(0x1, 3, 0), &fd);
    EXPECT_EQ(fd.len, 3);
    EXPECT_EQ(fd.data[2], 0xA2);
    // The frame held 0xA3 to 0xA7 in bytes 3 to 7, so zeros here show that the copy stops at the
    // length and the rest is cleared.
    for (int i = 3; i < 64; ++i) ASSERT_EQ(fd.data[i], 0) << i;
    MakeRawCanFdRecord(0, Classic(0x1, 15, 0), &fd);  // never more than the frame's 8 bytes
    EXPECT_EQ(fd.data[7], 0xA7);
    EXPECT_EQ(fd.data[8], 0);
    RawCanRecord raw;
    MakeRawCanRecord(0, Classic(0x1, 2, 0), &raw);
    EXPECT_EQ(raw.data[7], 0xA7);  // the classic record carries all 8 bytes
}

TEST_F(OutboundRecords, CanFdRecord) {
    CanFdTransmitRecord frame{};
    frame.frame.can_id = 0x00000123;
    frame.frame.flags = CANFD_BRS | CANFD_ESI;
    frame.frame.len = 12;
    // All 64 bytes are filled although len is 12, so the zeros expected from byte 12 on prove the
    // cut.
    for (int i = 0; i < 64; ++i) frame.frame.data[i] = static_cast<uint8_t>(i + 1);
    RawCanFdRecord fd;
    MakeRawCanFdRecord(2, frame, &fd);
    EXPECT_EQ(fd.flags, 0x0110);  // the error state indicator is not sent
    EXPECT_EQ(fd.len, 12);
    EXPECT_EQ(fd.data[11], 12);
    for (int i = 12; i < 64; ++i) ASSERT_EQ(fd.data[i], 0) << i;

    // One 80-byte record plus 18 bytes of framing, 16 before the records and 2 after them. The
    // return value is the length written, 98.
    Bytes package(80 + 18);
    ASSERT_EQ(MakeRawPackageData(0, &fd, 1, package.data(), static_cast<uint32_t>(package.size())),
              98u);
    EXPECT_EQ(package[2], 4);
}

TEST(DataObjectToTransmit, TakesFrameAreaAndTransmitType) {
    DataObject object{};
    object.data_type = 1;
    // The low four bits choose the kind and the next four carry the transmit type: 0xA1 is kind 1
    // with type 0xA.
    object.u.frame.flags = 0x000000A1;  // CAN FD kind, transmit type 0xA
    object.u.frame.frame.can_id = 0x80000001;
    object.u.frame.frame.len = 64;
    for (int i = 0; i < 64; ++i) object.u.frame.frame.data[i] = static_cast<uint8_t>(i);
    CanFdTransmitRecord fd;
    DataObjectToTransmit(object, &fd);
    EXPECT_EQ(fd.transmit_type, 0xAu);
    EXPECT_EQ(0, std::memcmp(&fd.frame, &object.u.frame.frame, 72));
    CanTransmitRecord classic;
    DataObjectToTransmit(object, &classic);
    EXPECT_EQ(classic.transmit_type, 0xAu);
    // The same object converts to either form. The classic one takes the first 16 bytes as they
    // are, length byte included, so the conversion itself does not limit a length of 64.
    EXPECT_EQ(0, std::memcmp(&classic.frame, &object.u.frame.frame, 16));
}

TEST_F(OutboundRecords, PackagesGoOnTheNamedTopicWithTheSerialsInTurn) {
    RecordingPublisher publisher;
    uint8_t serial = 255;
    RawCanRecord raw;
    MakeRawCanRecord(0, Classic(1, 8, 0), &raw);
    ASSERT_TRUE(SendCanPackage(publisher, kTopic, serial, &raw, 1));
    ASSERT_TRUE(SendCanPackage(publisher, kTopic, serial, &raw, 1));
    ASSERT_EQ(publisher.sent.size(), 2u);
    EXPECT_EQ(publisher.sent[0].topic, kTopic);
    EXPECT_EQ(publisher.sent[0].package[0], 255);
    EXPECT_EQ(publisher.sent[1].package[0], 0);  // wraps modulo 256
    // The counter holds the next serial to use: 255 and 0 went out, 1 is left.
    EXPECT_EQ(serial, 1);
}

TEST_F(OutboundRecords, PublishFailureStillConsumesTheSerial) {
    RecordingPublisher publisher;
    publisher.result = false;
    uint8_t serial = 10;
    RawCanFdRecord fd{};
    // This package is built and handed over, then refused; the one after it has no records and
    // never reaches the publisher. Both take a serial, so 10 becomes 12 with a single package
    // recorded.
    EXPECT_FALSE(SendCanfdPackage(publisher, kTopic, serial, &fd, 1));
    EXPECT_FALSE(SendCanfdPackage(publisher, kTopic, serial, &fd, 0));  // build refused
    EXPECT_EQ(serial, 12);
    EXPECT_EQ(publisher.sent.size(), 1u);
}

// 2500 frames in batches of 1000: three packages with consecutive serials, in the classic
// (kind 1) and CAN/CAN FD (kind 3) forms.
TEST_F(OutboundRecords, Packing2500FramesWithConsecutiveSerials) {
    for (bool can_common : {false, true}) {
        RecordingPublisher publisher;
        // Starting at 254 places the wrap inside the run: the packages carry 254, 255 and 0.
        uint8_t serial = 254;
        std::vector<RawCanRecord> raw(1000);
        std::vector<RawCanFdRecord> fd(1000);
        for (uint32_t start = 0; start < 2500; start += 1000) {
            uint32_t count = std::min<uint32_t>(1000, 2500 - start);
            for (uint32_t i = 0; i < count; ++i) {
                // The id is the frame's position in the whole run, so any record read back shows
                // whether frames were lost or reordered between batches.
                CanTransmitRecord frame = Classic(start + i, 8, 1);
                if (can_common)
                    MakeRawCanFdRecord(3, frame, &fd[i]);
                else
                    MakeRawCanRecord(3, frame, &raw[i]);
            }
            ASSERT_TRUE(can_common ? SendCanfdPackage(publisher, kTopic, serial, fd.data(), count)
                                   : SendCanPackage(publisher, kTopic, serial, raw.data(), count));
        }
        ASSERT_EQ(publisher.sent.size(), 3u);
        const uint32_t record_size = can_common ? 24 : 20;
        const uint32_t counts[] = {1000, 1000, 500};
        const uint8_t serials[] = {254, 255, 0};
        for (int p = 0; p < 3; ++p) {
            const Bytes& package = publisher.sent[p].package;
            EXPECT_EQ(package.size(), counts[p] * record_size + 18);
            EXPECT_EQ(package[0], serials[p]);
            EXPECT_EQ(package[2], can_common ? 3 : 1);
            // With any prefix the package parses and its last record is the last frame.
            Bytes inbound = {0, 0, 0, 0};
            inbound.insert(inbound.end(), package.begin(), package.end());
            RawPackageHeader header;
            ASSERT_TRUE(
                ParseRawPackage(inbound.data(), static_cast<uint32_t>(inbound.size()), &header));
            EXPECT_EQ(header.data_len, counts[p] * record_size);
            // In the third package the last of 500 records starts at 499 times the record size,
            // and its id must be 2 * 1000 + 500 - 1 = 2499.
            const uint8_t* last = header.body + (counts[p] - 1) * record_size;
            uint32_t id = LoadBe32(last + (can_common ? 8 : 4));
            EXPECT_EQ(id, p * 1000 + counts[p] - 1);
        }
        EXPECT_EQ(publisher.sent[0].package.size(), can_common ? 24018u : 20018u);
    }
}

// From the host's transmit records to the package bytes, in each of the three forms.
TEST_F(OutboundRecords, TransmitBatchesInTheirThreePackageForms) {
    RecordingPublisher publisher;
    uint8_t serial = 40;
    CanTransmitRecord classic[3] = {Classic(0x80000010, 8, 1), Classic(0x11, 2, 0),
                                    Classic(0x12, 8, 6)};
    CanFdTransmitRecord fd[2] = {};
    fd[0].frame.can_id = 0x20;
    fd[0].frame.len = 64;
    fd[0].frame.data[63] = 0x3F;
    fd[1].frame.can_id = 0x21;
    fd[1].frame.len = 12;
    ASSERT_TRUE(SendCanBatch(publisher, kTopic, serial, classic, 3, 5));
    ASSERT_TRUE(SendCanBatchAsCanfd(publisher, kTopic, serial, classic, 3, 5));
    ASSERT_TRUE(SendCanfdBatch(publisher, kTopic, serial, fd, 2, 6));
    // A null array is refused but uses up a serial too: 40 plus three sent packages plus this call
    // gives 44.
    EXPECT_FALSE(SendCanBatch(publisher, kTopic, serial, nullptr, 3, 5));
    EXPECT_EQ(serial, 44);
    ASSERT_EQ(publisher.sent.size(), 3u);
    struct Expect {
        uint8_t kind;
        uint32_t length;
        uint32_t record_size;
        uint32_t id_offset;
    };
    const Expect expect[] = {
        {1, 3 * 20 + 18, 20, 4}, {3, 3 * 24 + 18, 24, 8}, {4, 2 * 80 + 18, 80, 8}};
    for (int p = 0; p < 3; ++p) {
        const Bytes& package = publisher.sent[p].package;
        EXPECT_EQ(publisher.sent[p].topic, "/s2d/d/u1/can-common/d9/raw");
        EXPECT_EQ(package[0], 40 + p);
        EXPECT_EQ(package[2], expect[p].kind);
        ASSERT_EQ(package.size(), expect[p].length);
        // Reading the second record, behind the 16 leading bytes and one full record, checks the
        // record size as well as the field. The channel index lies 6 bytes after the start of the
        // id, at byte 10 of a kind 1 record and byte 14 of the others.
        const uint8_t* second = package.data() + 16 + expect[p].record_size;
        EXPECT_EQ(LoadBe32(second + expect[p].id_offset), p == 2 ? 0x21u : 0x11u);
        EXPECT_EQ(second[expect[p].id_offset + 6], p == 2 ? 6 : 5);  // channel index
    }
    EXPECT_EQ(LoadBe16(publisher.sent[0].package.data() + 16 + 8), 0x0041);
    // Data starts at byte 16 of an 80-byte record, so byte 79 is data[63], the last one.
    EXPECT_EQ(publisher.sent[2].package[16 + 79], 0x3F);
    // The batch's one clock reading: whole seconds, as seconds (kind 1) or microseconds.
    EXPECT_EQ(LoadBe32(publisher.sent[0].package.data() + 16 + 2 * 20), 1700000000u);
    EXPECT_EQ(LoadBe64(publisher.sent[1].package.data() + 16 + 2 * 24), 1700000000ULL * 1000000ULL);
    EXPECT_EQ(LoadBe64(publisher.sent[2].package.data() + 16 + 80), 1700000000ULL * 1000000ULL);
}

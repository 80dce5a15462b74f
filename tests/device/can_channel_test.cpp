/*
 * Exercises the calls a host makes on a device's channels: receiving, reading errors, clearing and
 * transmitting. For receiving, records are pushed straight into the queues and read back through
 * the public calls. For transmitting, the fixture stands in for the sending side and records every
 * batch in batches, where tests check kind, channel, size and ids. The device works from a copy of
 * its entry taken when it is opened, so a test that changes entry_ has to reopen the device before
 * the change counts. Refused frame lengths are checked through the text added to cloud.log.
 */
#include "device/can_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cloud/communication.h"
#include "device/device.h"
#include "device_test_support.h"
#include "log/logger.h"

namespace {

using device_test::AddEntry;
using device_test::RecordedLinksTest;
using device_test::SetText;
using Clock = std::chrono::steady_clock;

// The index 3 must match the one given to AddEntry in SetUp, and it is the 3 in the "Device3" of
// the log lines.
const uint32_t kDeviceHandle = TARN_DEVICE_HANDLE(0x29, 3);

// A device opened on index 3 with channels 0, 1 and 2 initialised.
class ChannelTest : public RecordedLinksTest {
protected:
    // The entry is added before the device is opened, because Open() has to find it. The fixture
    // passes itself as the device's links, which is how sent batches end up in its own members.
    void SetUp() override {
        RecordedLinksTest::SetUp();
        entry_ = &AddEntry(communication_.GetUserData(), 3);
        device_ = std::make_unique<Device>(kDeviceHandle, &directory_, this, this);
        ASSERT_TRUE(device_->Open());
        for (uint32_t index = 0; index < 3; ++index) {
            device_->CreateChannel(index);
        }
    }
    // The device holds pointers to this fixture and to directory_, so it is closed and destroyed
    // before the base class takes down its part.
    void TearDown() override {
        device_->Close();
        device_.reset();
        RecordedLinksTest::TearDown();
    }
    // Changes the device's copy of its entry by reopening it from the user-data record.
    void Reopen() {
        // Close() comes first because the new Device is constructed before the assignment destroys
        // the old one. Any CanChannel reference taken earlier is dangling afterwards, and channels
        // above 2 must be created again.
        device_->Close();
        device_ = std::make_unique<Device>(kDeviceHandle, &directory_, this, this);
        ASSERT_TRUE(device_->Open());
        for (uint32_t index = 0; index < 3; ++index) {
            device_->CreateChannel(index);
        }
    }
    // Dereferences the lookup without a check, so the channel must exist: 0 to 2 come from SetUp,
    // others need CreateChannel first.
    CanChannel& Channel(uint8_t index) { return *device_->FindChannel(index); }

    // The order of these members matters: directory_ refers to communication_ and the device
    // points to directory_, so each is destroyed before what it uses.
    Communication communication_;
    CommunicationLinks directory_{communication_};
    DeviceEntry* entry_ = nullptr;
    std::unique_ptr<Device> device_;
};

// ---- the receive rule, for each of the four host receive calls ------------------------------

struct CanKind {
    using Record = CanReceiveRecord;
    // Queue and Receive must name the same channel, or records pushed by a test would never be
    // seen by the call under test.
    static RecordQueue<Record>& Queue(Device& device) { return device.FindChannel(1)->can_queue(); }
    static uint32_t Receive(Device& device, Record* out, uint32_t count, int32_t wait) {
        return device.FindChannel(1)->Receive(out, count, wait);
    }
    static void Mark(Record& record, uint32_t mark) { record.timestamp = mark; }
    static uint64_t MarkOf(const Record& record) { return record.timestamp; }
};

struct CanfdKind {
    using Record = CanFdReceiveRecord;
    static RecordQueue<Record>& Queue(Device& device) {
        return device.FindChannel(1)->canfd_queue();
    }
    static uint32_t Receive(Device& device, Record* out, uint32_t count, int32_t wait) {
        return device.FindChannel(1)->ReceiveFD(out, count, wait);
    }
    static void Mark(Record& record, uint32_t mark) { record.timestamp = mark; }
    static uint64_t MarkOf(const Record& record) { return record.timestamp; }
};

// Merged receiving works on the device-level channel instead of channel 1, and the mark sits
// inside the frame part of the object.
struct DataKind {
    using Record = DataObject;
    static RecordQueue<Record>& Queue(Device& device) {
        return device.device_channel().data_queue();
    }
    static uint32_t Receive(Device& device, Record* out, uint32_t count, int32_t wait) {
        return device.device_channel().ReceiveData(out, count, wait);
    }
    static void Mark(Record& record, uint32_t mark) { record.u.frame.timestamp = mark; }
    static uint64_t MarkOf(const Record& record) { return record.u.frame.timestamp; }
};

struct GpsKind {
    using Record = GpsRecord;
    static RecordQueue<Record>& Queue(Device& device) { return device.gps_queue(); }
    static uint32_t Receive(Device& device, Record* out, uint32_t count, int32_t wait) {
        return device.ReceiveGps(out, count, wait);
    }
    // The year field has 16 bits, so marks for this kind must stay below 65536; the tests use 1 to
    // 5.
    static void Mark(Record& record, uint32_t mark) { record.year = static_cast<uint16_t>(mark); }
    static uint64_t MarkOf(const Record& record) { return record.year; }
};

// Runs one receive rule against four calls. Kind supplies the record type, the queue to fill, the
// call to make and a numeric field that serves as a mark for telling records apart.
template <typename Kind>
class ReceiveRuleTest : public ChannelTest {
protected:
    using Record = typename Kind::Record;

    // Marks run upwards from first, so PushMarked(1, 5) queues 1, 2, 3, 4, 5 with 1 as the oldest.
    // Clearing by memset also zeroes padding, which matters because results are compared byte by
    // byte.
    void PushMarked(uint32_t first, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            Record record;
            std::memset(static_cast<void*>(&record), 0, sizeof(Record));
            Kind::Mark(record, first + i);
            Kind::Queue(*device_).Push(record);
        }
    }
    // Looks at raw bytes, padding included, so a record that was cleared field by field could fail
    // a test for zeros. An empty vector counts as a match.
    static bool AllBytes(const std::vector<Record>& records, uint8_t value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(records.data());
        for (size_t i = 0; i < records.size() * sizeof(Record); ++i) {
            if (bytes[i] != value) {
                return false;
            }
        }
        return true;
    }
    // The callers fill with 0xAB, which differs from a cleared record, so an untouched array and a
    // zeroed one can be told apart.
    static std::vector<Record> Filled(size_t count, uint8_t value) {
        std::vector<Record> records(count);
        std::memset(static_cast<void*>(records.data()), value, count * sizeof(Record));
        return records;
    }
};

using ReceiveKinds = ::testing::Types<CanKind, CanfdKind, DataKind, GpsKind>;
// Each TYPED_TEST below is run once for each of the four kinds.
TYPED_TEST_SUITE(ReceiveRuleTest, ReceiveKinds);

TYPED_TEST(ReceiveRuleTest, EmptyQueueWithoutWaitLeavesTheArrayUntouched) {
    // A negative wait must act like 0: the call returns at once and writes nothing.
    for (int32_t wait : {0, -1}) {
        auto records = this->Filled(4, 0xAB);
        EXPECT_EQ(TypeParam::Receive(*this->device_, records.data(), 4, wait), 0u);
        EXPECT_TRUE(this->AllBytes(records, 0xAB)) << "wait " << wait;
    }
}

// The opposite of the case without a wait: nothing is delivered either way, but once a wait is
// given the array is zeroed, so a caller cannot count on its old contents.
TYPED_TEST(ReceiveRuleTest, EmptyQueueWithWaitClearsTheArrayAndSleepsOnce) {
    auto records = this->Filled(4, 0xAB);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(TypeParam::Receive(*this->device_, records.data(), 4, 30), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_TRUE(this->AllBytes(records, 0));
}

TYPED_TEST(ReceiveRuleTest, DeliversOldestFirstAndAtMostCount) {
    this->PushMarked(1, 5);
    auto records = this->Filled(3, 0xAB);
    ASSERT_EQ(TypeParam::Receive(*this->device_, records.data(), 3, 100), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(TypeParam::MarkOf(records[i]), i + 1);
    }

    // Two left for a request of three: the one sleep comes first, the rest reads as zeros.
    records = this->Filled(3, 0xAB);
    Clock::time_point start = Clock::now();
    // A partial result still waits the full 40 ms before delivering marks 4 and 5. The third slot,
    // filled with 0xAB beforehand, must come back as zeros.
    ASSERT_EQ(TypeParam::Receive(*this->device_, records.data(), 3, 40), 2u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(TypeParam::MarkOf(records[0]), 4u);
    EXPECT_EQ(TypeParam::MarkOf(records[1]), 5u);
    EXPECT_TRUE(this->AllBytes(
        std::vector<typename TypeParam::Record>(records.begin() + 2, records.end()), 0));
    EXPECT_EQ(TypeParam::Queue(*this->device_).size(), 0u);
}

TYPED_TEST(ReceiveRuleTest, CountZeroOrNullArrayDeliversNothing) {
    this->PushMarked(1, 2);
    auto records = this->Filled(1, 0xAB);
    // Both refused calls must leave the two queued records in place; a call that removed records
    // and then had nowhere to put them would show as a size below 2.
    EXPECT_EQ(TypeParam::Receive(*this->device_, records.data(), 0, 0), 0u);
    EXPECT_EQ(TypeParam::Receive(*this->device_, nullptr, 2, 0), 0u);
    EXPECT_TRUE(this->AllBytes(records, 0xAB));
    EXPECT_EQ(TypeParam::Queue(*this->device_).size(), 2u);
}

// ---- error records, clearing, counts ---------------------------------------------------------

TEST_F(ChannelTest, ReadErrInfoDeliversOneRecordPerCall) {
    ChannelErrorInfo info;
    // The pattern shows that a call on an empty queue writes nothing into info.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(Channel(1).ReadErrInfo(&info), 0u);
    EXPECT_EQ(info.error_code, 0xABABABABu);

    ChannelErrorInfo error{};
    error.error_code = 0x04;
    error.passive_error[0] = 0xC8;
    Channel(1).error_queue().Push(error);
    EXPECT_EQ(Channel(1).ReadErrInfo(&info), 1u);
    EXPECT_EQ(info.error_code, 0x04u);
    EXPECT_EQ(info.passive_error[0], 0xC8);
    // This byte was 0xAB before the call, so reading 0 shows the whole record was written, not
    // just the fields that were set.
    EXPECT_EQ(info.arbitration_lost, 0);
    EXPECT_EQ(Channel(1).ReadErrInfo(&info), 0u);
}

TEST_F(ChannelTest, ClearBufferEmptiesAllFourQueuesAndCountsFollowTheQueues) {
    CanChannel& channel = Channel(2);
    // The queues get different numbers of records, two classic against one of the others, so a
    // count taken from the wrong queue is likely to show.
    channel.can_queue().Push(CanReceiveRecord{});
    channel.can_queue().Push(CanReceiveRecord{});
    channel.canfd_queue().Push(CanFdReceiveRecord{});
    channel.error_queue().Push(ChannelErrorInfo{});
    channel.data_queue().Push(DataObject{});
    EXPECT_EQ(channel.CanReceiveCount(), 2u);
    EXPECT_EQ(channel.CanfdReceiveCount(), 1u);
    EXPECT_EQ(channel.DataObjectCount(), 1u);
    channel.ClearBuffer();
    EXPECT_EQ(channel.CanReceiveCount(), 0u);
    EXPECT_EQ(channel.CanfdReceiveCount(), 0u);
    EXPECT_EQ(channel.DataObjectCount(), 0u);
    EXPECT_TRUE(channel.error_queue().empty());
}

// A channel whose queues are empty costs a few hundred bytes, however many records it held.
TEST_F(ChannelTest, AnEmptyChannelHoldsNoRecordBlocks) {
    CanChannel& channel = Channel(2);
    // Sums the memory reserved by the channel's four queues. Reserved bytes are measured instead
    // of record counts because a queue could be empty and still keep its blocks.
    auto held = [&channel] {
        return channel.can_queue().reserved_bytes() + channel.canfd_queue().reserved_bytes() +
               channel.error_queue().reserved_bytes() + channel.data_queue().reserved_bytes();
    };
    EXPECT_EQ(held(), 0u);
    EXPECT_LE(sizeof(CanChannel), 1024u);
    std::vector<CanFdReceiveRecord> records(5000);
    channel.canfd_queue().PushMany(records.data(), records.size());
    channel.can_queue().Push(CanReceiveRecord{});
    // A lower bound, since a queue may reserve more than its records need.
    EXPECT_GE(held(), 5000 * sizeof(CanFdReceiveRecord));
    channel.ClearBuffer();
    EXPECT_EQ(held(), 0u);
}

// ---- transmit --------------------------------------------------------------------------------

std::vector<CanTransmitRecord> CanFrames(uint32_t count) {
    std::vector<CanTransmitRecord> frames(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::memset(&frames[i], 0, sizeof frames[i]);
        // The id is the frame's index, so the ids in a recorded batch show exactly where the array
        // was cut.
        frames[i].frame.can_id = i;
        frames[i].frame.can_dlc = 8;
    }
    return frames;
}

std::vector<CanFdTransmitRecord> CanfdFrames(uint32_t count) {
    std::vector<CanFdTransmitRecord> frames(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::memset(&frames[i], 0, sizeof frames[i]);
        frames[i].frame.can_id = i;
        // 64 is the longest CAN FD length that is accepted, as 8 is for the classic frames above.
        frames[i].frame.len = 64;
    }
    return frames;
}

TEST_F(ChannelTest, TransmitCutsBatchesOfAThousandAndCountsOnlySuccessfulOnes) {
    device_->CreateChannel(3);
    // Makes the second send fail. The call must carry on with the third batch and leave the failed
    // one out of its result: 1000 + 500 = 1500. The failed batch is recorded too, hence three
    // entries.
    fail_send_number = 2;
    auto frames = CanFrames(2500);
    EXPECT_EQ(Channel(3).Transmit(frames.data(), 2500), 1500u);
    ASSERT_EQ(batches.size(), 3u);
    const uint32_t sizes[] = {1000, 1000, 500};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batches[i].kind, 3);  // "can-common": CAN/CAN FD records
        EXPECT_EQ(batches[i].channel_index, 3u);
        EXPECT_EQ(batches[i].count, sizes[i]);
        EXPECT_EQ(batches[i].can_ids.front(), i * 1000);
    }
    EXPECT_EQ(batches[2].can_ids.back(), 2499u);
}

TEST_F(ChannelTest, OtherDeviceTypesSendClassicPackages) {
    // The type is compared as a whole, so a name that merely begins with "can-common" gets classic
    // packages of kind 1.
    SetText(entry_->devtype, "can-commonX");
    Reopen();
    auto frames = CanFrames(1000);
    // Exactly one full batch: no empty second one may follow.
    EXPECT_EQ(Channel(1).Transmit(frames.data(), 1000), 1000u);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].kind, 1);
    EXPECT_EQ(batches[0].count, 1000u);
}

TEST_F(ChannelTest, TransmitFDCutsBatchesOfTwoHundredFifty) {
    auto frames = CanfdFrames(600);
    // 600 frames are cut into 250, 250 and 100, so the second batch starts at id 250.
    EXPECT_EQ(Channel(2).TransmitFD(frames.data(), 600), 600u);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].kind, 4);
    EXPECT_EQ(batches[0].count, 250u);
    EXPECT_EQ(batches[1].can_ids.front(), 250u);
    EXPECT_EQ(batches[2].count, 100u);
    EXPECT_EQ(batches[2].channel_index, 2u);
}

TEST_F(ChannelTest, TransmitChecksFailSilentlyWithZero) {
    entry_->channels[2].IsDowload = 0;
    Reopen();
    // Channel 16 is created on purpose: the zero then comes from the check on the index and not
    // from a missing channel. It has to follow Reopen(), which builds a device with channels 0 to
    // 2.
    device_->CreateChannel(16);
    auto frames = CanFrames(3);
    auto fd_frames = CanfdFrames(3);
    // The transmit calls run while this array is being initialised, and the loop below just
    // compares their results. Each row has one thing wrong with it and is otherwise a valid call.
    struct Case {
        const char* name;
        uint32_t sent;
        uint32_t sent_fd;
    } cases[] = {
        {"null array", Channel(1).Transmit(nullptr, 3), Channel(1).TransmitFD(nullptr, 3)},
        {"count 0", Channel(1).Transmit(frames.data(), 0),
         Channel(1).TransmitFD(fd_frames.data(), 0)},
        {"channel 16", Channel(16).Transmit(frames.data(), 3),
         Channel(16).TransmitFD(fd_frames.data(), 3)},
        {"explicit index 200", Channel(1).Transmit(frames.data(), 3, 200),
         Channel(1).TransmitFD(fd_frames.data(), 3, 200)},
        {"download flag 0", Channel(2).Transmit(frames.data(), 3),
         Channel(2).TransmitFD(fd_frames.data(), 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sent, 0u) << c.name;
        EXPECT_EQ(c.sent_fd, 0u) << c.name;
    }
    EXPECT_TRUE(batches.empty());
}

// What cloud.log gained since offset (the size it had), read back.
std::string LogSince(std::streamoff offset) {
    // Opened afresh for each call, and in binary mode so that the offset counts the same bytes
    // LogSize() measured.
    std::ifstream log(FilesFolder() + "cloud.log", std::ios::binary);
    log.seekg(offset);
    return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

std::streamoff LogSize() {
    // Opening at the end makes the read position equal to the size. A log that does not exist yet
    // counts as 0, so LogSince() then reads it from the start.
    std::ifstream log(FilesFolder() + "cloud.log", std::ios::binary | std::ios::ate);
    return log ? static_cast<std::streamoff>(log.tellg()) : 0;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// A frame longer than its kind (a classic one above 8, a CAN FD one above 64) is not sent: the
// call sends the frames before it, returns their count and says so once.
TEST_F(ChannelTest, AFrameLongerThanItsKindEndsTheCallAfterTheFramesBeforeIt) {
    auto frames = CanFrames(4);
    frames[2].frame.can_dlc = 200;
    // The second overlong frame must not be mentioned in the log: the call has already ended at
    // the first.
    frames[3].frame.can_dlc = 201;
    auto fd_frames = CanfdFrames(3);
    fd_frames[1].frame.len = 65;
    auto first_too_long = CanFrames(2);
    first_too_long[0].frame.can_dlc = 9;
    // Taken before the calls, so lines written by earlier tests do not enter the counts.
    const std::streamoff before = LogSize();
    // The frames at index 0 and 1 go out, giving 2. The log counts from 1, so the frame at index 2
    // is reported as "frame 3 of 4".
    EXPECT_EQ(Channel(1).Transmit(frames.data(), 4), 2u);
    EXPECT_EQ(Channel(1).TransmitFD(fd_frames.data(), 3), 1u);
    // With the very first frame too long there is nothing to send, so three calls leave two
    // batches.
    EXPECT_EQ(Channel(1).Transmit(first_too_long.data(), 2), 0u);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].can_ids, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(batches[1].can_ids, (std::vector<uint32_t>{0}));
    const std::string log = LogSince(before);
    EXPECT_EQ(Occurrences(log,
                          "[ERR] [Device3:1] frame 3 of 4 has length 200, more than the 8 its "
                          "kind carries: it and the frames after it are not sent"),
              1u)
        << log;
    EXPECT_EQ(Occurrences(log, "length 201"), 0u) << "one line per call";
    EXPECT_EQ(Occurrences(log, "[Device3:1] frame 2 of 3 has length 65, more than the 64"), 1u);
    EXPECT_EQ(Occurrences(log, "[Device3:1] frame 1 of 2 has length 9, more than the 8"), 1u);
}

// The low four bits of flags choose the kind (0 classic, 1 CAN FD) and the next four hold the
// transmit type. The length stays 0, so a test about lengths has to set it.
DataObject FrameObject(uint8_t channel, uint32_t can_id, uint32_t flags) {
    DataObject object;
    std::memset(&object, 0, sizeof object);
    object.data_type = TARN_DATA_TYPE_FRAME;
    object.channel = channel;
    object.u.frame.flags = flags;
    object.u.frame.frame.can_id = can_id;
    return object;
}

TEST_F(ChannelTest, TransmitDataRegroupsClassicBeforeCanfdAndChannelsAscending) {
    // Nine objects go in once the error object is added. Channel 5, the kinds 2 and 3 and the
    // error object fall out, which leaves 0x21, 0x01, 0x22, 0x11 and 0x1C: the expected result of
    // 5.
    std::vector<DataObject> objects = {
        FrameObject(2, 0x21, 0),       FrameObject(0, 0x01, 0),
        FrameObject(2, 0x22, 2u << 4),  // transmit type 2
        FrameObject(1, 0x11, 1),        // CAN FD
        FrameObject(5, 0x51, 0),        // channel never initialised
        FrameObject(0, 0x02, 2),        // kinds 2 and 3 are not sent
        FrameObject(0, 0x03, 3),       FrameObject(1, 0x1C, 0),
    };
    DataObject error = FrameObject(0, 0x04, 0);
    error.data_type = TARN_DATA_TYPE_ERROR;
    objects.push_back(error);

    // Every package carries the device-level channel's serial.
    for (uint8_t index = 0; index < 3; ++index) {
        // The channels' own counters are set far from 100, so a package numbered by the wrong
        // channel would be noticed.
        Channel(index).set_package_serial(0);
    }
    device_->device_channel().set_package_serial(100);
    EXPECT_EQ(device_->device_channel().TransmitData(objects.data(),
                                                     static_cast<uint32_t>(objects.size())),
              5u);
    // Classic groups come first in channel order, then CAN FD, so channel 1 appears twice. Within
    // a group the order of the input is kept: 0x21 before 0x22.
    struct Expected {
        uint8_t kind;
        uint32_t channel_index;
        std::vector<uint32_t> can_ids;
    } expected[] = {
        {3, 0, {0x01}},
        {3, 1, {0x1C}},
        {3, 2, {0x21, 0x22}},
        {4, 1, {0x11}},
    };
    ASSERT_EQ(batches.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(batches[i].kind, expected[i].kind) << i;
        EXPECT_EQ(batches[i].channel_index, expected[i].channel_index) << i;
        EXPECT_EQ(batches[i].can_ids, expected[i].can_ids) << i;
        EXPECT_EQ(batches[i].serial, 100 + i) << "sent by the device-level channel";
    }
    // The 2 comes from the flags value 2u << 4 of object 0x22, so regrouping must keep each
    // transmit type with its frame.
    EXPECT_EQ(batches[2].transmit_types, (std::vector<uint32_t>{0, 2}));
}

// Merged transmit stops at the first object whose frame is longer than its kind, whichever
// channel it is for.
TEST_F(ChannelTest, TransmitDataSendsTheObjectsBeforeAFrameLongerThanItsKind) {
    std::vector<DataObject> objects = {FrameObject(0, 0x01, 0), FrameObject(1, 0x11, 1),
                                       FrameObject(0, 0x02, 0), FrameObject(0, 0x03, 0)};
    objects[0].u.frame.frame.len = 8;
    objects[1].u.frame.frame.len = 64;
    objects[2].u.frame.frame.len = 12;  // a CAN FD length on a classic frame
    const std::streamoff before = LogSize();
    // Objects one and two pass, each at the limit of its kind. The third ends the call, so the
    // fourth is not sent although nothing is wrong with it.
    EXPECT_EQ(device_->device_channel().TransmitData(objects.data(), 4), 2u);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].can_ids, (std::vector<uint32_t>{0x01}));
    EXPECT_EQ(batches[1].can_ids, (std::vector<uint32_t>{0x11}));
    EXPECT_EQ(Occurrences(LogSince(before), "frame 3 of 4 has length 12, more than the 8"), 1u);
}

TEST_F(ChannelTest, TransmitDataAppliesTheChannelChecksToEachChannel) {
    entry_->channels[2].IsDowload = 0;
    Reopen();
    std::vector<DataObject> objects = {FrameObject(2, 0x21, 0), FrameObject(1, 0x11, 0)};
    // A channel that fails its check loses its own objects and no others: channel 2 is skipped and
    // channel 1 still sends, unlike an overlong frame, which ends the whole call.
    EXPECT_EQ(device_->device_channel().TransmitData(objects.data(), 2), 1u);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].channel_index, 1u);
    EXPECT_EQ(device_->device_channel().TransmitData(nullptr, 2), 0u);
    EXPECT_EQ(device_->device_channel().TransmitData(objects.data(), 0), 0u);
}

}  // namespace

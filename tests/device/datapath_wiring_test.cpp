// The device's side of the data path: messages on the device's raw topic end up, converted,
// in its channels' queues and its GPS queue; the channel's send step builds packages with
// its own serial counter.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "../datapath/package_builder.h"
#include "cloud/communication.h"
#include "device/device.h"
#include "device_test_support.h"
#include "log/logger.h"
#include "support/test_clock.h"

namespace {

using device_test::AddEntry;
using testpkg::Bytes;

class DatapathWiring : public device_test::RecordedLinksTest {
protected:
    void SetUp() override {
        RecordedLinksTest::SetUp();
        AddEntry(communication_.GetUserData(), 4, "can-common");
        device_ = std::make_unique<Device>(TARN_DEVICE_HANDLE(0x29, 4), &directory_, this, this);
        ASSERT_TRUE(device_->Open());
        device_->CreateChannel(0);
        device_->CreateChannel(1);
    }
    void TearDown() override {
        device_->Close();
        device_.reset();
        RecordedLinksTest::TearDown();
    }

    // Calls OnMessage directly, bypassing Communication's routing, so the device's own topic check
    // decides. The message only points into topic and payload and gives lengths instead of
    // terminators; both outlive the call.
    int32_t Deliver(const std::string& topic, const Bytes& payload) {
        MqttMessage message{topic.data(), static_cast<uint32_t>(topic.size()), payload.data(),
                            static_cast<uint32_t>(payload.size())};
        return device_->OnMessage(&message);
    }
    const std::string raw_topic_ = "/d2s/owner/can-common/dev4/raw";

    Communication communication_;
    CommunicationLinks directory_{communication_};
    std::unique_ptr<Device> device_;
};

TEST_F(DatapathWiring, RawTopicPackagesReachTheChannelQueues) {
    // Six records cycle through channels 0, 1 and 5: records 0 and 3 go to channel 0, 1 and 4 to
    // channel 1, and 2 and 5 find no channel. Hence the ids 0x100 and 0x103.
    Bytes body = testpkg::CanBody(1577836800000ULL, 6, {0, 1, 5});
    EXPECT_EQ(Deliver(raw_topic_, testpkg::Package(0, 1, body)), 0);
    EXPECT_EQ(device_->last_serial(), 0);
    CanReceiveRecord records[4];
    ASSERT_EQ(device_->FindChannel(0)->Receive(records, 4, 0), 2u);
    EXPECT_EQ(records[0].frame.can_id, 0x100u);
    // The body's base time is in milliseconds, the received one in microseconds: 1577836800000
    // times 1000, plus 100 for this record.
    EXPECT_EQ(records[0].timestamp, 1577836800000000ULL + 100);
    EXPECT_EQ(records[1].frame.can_id, 0x103u);
    EXPECT_EQ(device_->FindChannel(1)->Receive(records, 4, 0), 2u);  // channel 5: not initialised

    Bytes fd = testpkg::FdBody(80, 2, {1}, 0x0310);
    Deliver(raw_topic_, testpkg::Package(1, 4, fd));
    CanFdReceiveRecord fd_records[2];
    ASSERT_EQ(device_->FindChannel(1)->ReceiveFD(fd_records, 2, 0), 2u);
    EXPECT_EQ(fd_records[1].frame.flags, CANFD_BRS | CANFD_ESI);
    EXPECT_EQ(fd_records[1].frame.len, 64);

    Bytes error;
    testpkg::PutFdRecord(error, 24, 1, 0, 0x0080, 0, 8);
    error[16] = 0xE1;
    error[17] = 0x06;
    Deliver(raw_topic_, testpkg::Package(2, 3, error));
    ChannelErrorInfo info{};
    ASSERT_EQ(device_->FindChannel(0)->ReadErrInfo(&info), 1u);
    EXPECT_EQ(info.error_code, 0x04u);
    EXPECT_EQ(info.passive_error[0], 0xC8);
}

TEST_F(DatapathWiring, OtherTopicsAndNullMessagesLeaveTheDeviceAlone) {
    Bytes package = testpkg::Package(3, 1, testpkg::CanBody(0, 1, {0}));
    // These near misses differ in the last part, in the device, by one byte more and by one byte
    // less, so a prefix match in either direction would show up.
    Deliver("/d2s/owner/can-common/dev4/status", package);
    Deliver("/d2s/owner/can-common/dev5/raw", package);
    Deliver(raw_topic_ + "x", package);
    Deliver(raw_topic_.substr(0, raw_topic_.size() - 1), package);
    // A topic whose bytes match but whose length says more: not terminated where it ends.
    std::string padded = raw_topic_ + std::string(300, '\0');
    Deliver(padded, package);
    MqttMessage no_topic{nullptr, static_cast<uint32_t>(raw_topic_.size()), package.data(),
                         static_cast<uint32_t>(package.size())};
    EXPECT_EQ(device_->OnMessage(&no_topic), 0);
    EXPECT_EQ(device_->OnMessage(nullptr), 0);
    // -1 is the value before a package has been dealt with, which keeps it apart from the valid
    // serial 0.
    EXPECT_EQ(device_->last_serial(), -1);
    EXPECT_EQ(device_->FindChannel(0)->CanReceiveCount(), 0u);
}

// A gateway whose three fields fill their width: its raw topic is taken whole (203 bytes, no
// terminator in the entry), never a version cut at some buffer's end.
TEST_F(DatapathWiring, AFullWidthDeviceTakesItsWholeRawTopicOnly) {
    DeviceEntry& entry = AddEntry(communication_.GetUserData(), 5);
    std::memset(entry.owner, 'o', sizeof entry.owner);
    std::memset(entry.devtype, 't', sizeof entry.devtype);
    std::memset(entry.devid, 'i', sizeof entry.devid);
    Device wide(TARN_DEVICE_HANDLE(0x29, 5), &directory_, this, this);
    ASSERT_TRUE(wide.Open());
    wide.CreateChannel(0);
    const std::string topic = "/d2s/" + std::string(64, 'o') + "/" + std::string(64, 't') + "/" +
                              std::string(64, 'i') + "/raw";
    ASSERT_EQ(topic.size(), 203u);
    MqttMessage message{nullptr, 0, nullptr, 0};
    Bytes package = testpkg::Package(3, 1, testpkg::CanBody(0, 1, {0}));
    for (size_t cut : {126u, 127u, 128u, 202u}) {
        message = {topic.data(), static_cast<uint32_t>(cut), package.data(),
                   static_cast<uint32_t>(package.size())};
        wide.OnMessage(&message);
    }
    EXPECT_EQ(wide.FindChannel(0)->CanReceiveCount(), 0u);
    message.topic_len = static_cast<uint32_t>(topic.size());
    wide.OnMessage(&message);
    EXPECT_EQ(wide.FindChannel(0)->CanReceiveCount(), 1u);
    wide.Close();
}

TEST_F(DatapathWiring, MergedReceptionFillsTheDeviceLevelChannel) {
    device_->set_merged_reception(true);
    Deliver(raw_topic_, testpkg::Package(7, 1, testpkg::CanBody(0, 3, {0, 1, 9})));
    EXPECT_EQ(device_->FindChannel(0)->CanReceiveCount(), 0u);
    // There is room for three objects, so a result of two means that the record for channel 9,
    // which was not created, was dropped, not that the array was full.
    DataObject objects[3];
    ASSERT_EQ(device_->device_channel().ReceiveData(objects, 3, 0), 2u);
    EXPECT_EQ(objects[0].data_type, TARN_DATA_TYPE_FRAME);
    EXPECT_EQ(objects[0].channel, 0);
    EXPECT_EQ(objects[1].channel, 1);
}

TEST_F(DatapathWiring, GpsAndRepeatsUseTheDeviceState) {
    Bytes gps;
    for (int i = 0; i < 3; ++i) testpkg::Put32(gps, 0);
    // 20:00 on 31 December 2019 comes out eight hours later: 20 + 8 = 28 carries into 04:00 on 1
    // January 2020, through day, month and year.
    for (uint16_t v : {2019, 12, 31, 20, 0, 0}) testpkg::Put16(gps, v);
    Deliver(raw_topic_, testpkg::Package(1, 2, gps));
    GpsRecord fix[2];
    ASSERT_EQ(device_->ReceiveGps(fix, 2, 0), 1u);
    EXPECT_EQ(fix[0].year, 2020);
    EXPECT_EQ(fix[0].hour, 4);

    Bytes package = testpkg::Package(8, 1, testpkg::CanBody(0, 1, {0}, 33));
    Deliver(raw_topic_, package);
    // Serial 9 comes between the two copies, so the last serial is no longer 8 when the second
    // copy arrives. It must still be dropped, without adding to the history.
    Deliver(raw_topic_, testpkg::Package(9, 9, {}));
    Deliver(raw_topic_, package);  // a repeat: dropped
    EXPECT_EQ(device_->FindChannel(0)->CanReceiveCount(), 1u);
    EXPECT_EQ(device_->repeat_history(datapath::HistoryKind::kCan).size(), 1u);
    EXPECT_FALSE(device_->DealRawPackage(package.data(), static_cast<uint32_t>(package.size())));
}

// When the publish fails nothing counts as sent, and every package still uses a serial of the
// channel's own counter; without a publisher the same.
TEST_F(DatapathWiring, SendStepUsesTheChannelSerialEvenWhenPublishingFails) {
    publish_result = false;
    CanChannel& channel = *device_->FindChannel(0);
    channel.set_package_serial(255);
    std::vector<CanTransmitRecord> frames(2500);
    EXPECT_EQ(channel.Transmit(frames.data(), 2500), 0u);
    EXPECT_EQ(channel.package_serial(), 2);  // 255, 0, 1 used
    std::vector<CanFdTransmitRecord> fd(10);
    EXPECT_EQ(channel.TransmitFD(fd.data(), 10), 0u);
    EXPECT_EQ(channel.package_serial(), 3);
    EXPECT_EQ(channel.Transmit(frames.data(), 3, 0), 0u);
    EXPECT_EQ(channel.package_serial(), 4);
    ASSERT_EQ(batches.size(), 5u);
    EXPECT_EQ(batches[0].serial, 255);
    EXPECT_EQ(batches[1].serial, 0);
    EXPECT_EQ(topics[0], "/s2d/d/owner/can-common/dev4/raw");

    Device unlinked(TARN_DEVICE_HANDLE(0x29, 4), &directory_, this, nullptr);
    ASSERT_TRUE(unlinked.Open());
    unlinked.CreateChannel(0);
    CanChannel& alone = *unlinked.FindChannel(0);
    alone.set_package_serial(9);
    EXPECT_EQ(alone.Transmit(frames.data(), 3), 0u);
    EXPECT_EQ(alone.package_serial(), 10);
    EXPECT_EQ(batches.size(), 5u);
    unlinked.Close();
}

// With log=session the per-message lines are left out; once a minute, at the message that ends
// it, the device says how many messages and frames came in that minute.
TEST_F(DatapathWiring, WithoutPerMessageLinesAMinutesTrafficIsCountedOnce) {
    TestClock clock;
    Logger::Options session;
    session.detail = Logger::Detail::kSession;
    Logger::Instance().Configure(session);
    Bytes body = testpkg::CanBody(1577836800000ULL, 6, {0, 1, 5});  // 6 frames, 4 filed
    uint8_t serial = 10;
    auto deliver = [&] { Deliver(raw_topic_, testpkg::Package(serial++, 1, body)); };
    deliver();  // the minute starts
    for (int i = 0; i < 4; ++i) {
        TestClock::Advance(10000);
        deliver();
    }
    Deliver("/d2s/owner/can-common/dev4/online", Bytes{'1'});
    TestClock::Advance(20000);
    deliver();  // 60 s on: this one ends the minute
    Logger::Instance().Configure(Logger::Options());
    std::ifstream file(FilesFolder() + "cloud.log");
    std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("[Device4] 7 messages, 24 frames in the last 60 s\n"), std::string::npos)
        << "six packages of four filed frames and one other message";
}

}  // namespace

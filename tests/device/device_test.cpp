#include "device/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "cloud/communication.h"
#include "device_test_support.h"
#include "support/communication_probe.h"

namespace {

using device_test::AddEntry;
using device_test::RecordedLinksTest;
using device_test::SetText;

class DeviceTest : public RecordedLinksTest {
protected:
    UserData* user_data() { return communication_.GetUserData(); }
    // The device index sits in bits 8 to 15 and the low byte is left for the channel: Handle(3) is
    // 0x00290300, and its channel 3 is 0x00290303.
    static uint32_t Handle(uint32_t index) { return TARN_DEVICE_HANDLE(0x29, index); }

    Communication communication_;
    CommunicationLinks directory_{communication_};
};

TEST_F(DeviceTest, OpenCopiesTheEntryOfItsDeviceIndex) {
    for (uint32_t index = 0; index < 3; ++index) {
        std::snprintf(AddEntry(user_data(), index).model, 64, "model-%u", index);
    }
    Device device(Handle(2), &directory_, this, this);
    ASSERT_TRUE(device.Open());
    EXPECT_EQ(device.entry().index, 2u);
    EXPECT_STREQ(device.entry().model, "model-2");
    EXPECT_EQ(std::memcmp(&device.entry(), &user_data()->devices[2], sizeof(DeviceEntry)), 0);
    EXPECT_EQ(subscribed, (std::vector<uint32_t>{2}));
    EXPECT_TRUE(device.Close());
    EXPECT_EQ(unsubscribed, (std::vector<uint32_t>{2}));
}

TEST_F(DeviceTest, OpenFailsWithoutEntryOrSubscription) {
    AddEntry(user_data(), 0);
    Device missing(Handle(5), &directory_, this, this);
    EXPECT_FALSE(missing.Open());
    EXPECT_TRUE(subscribed.empty()) << "no entry: nothing subscribed";

    subscribe_result = 1;
    Device refused(Handle(0), &directory_, this, this);
    EXPECT_FALSE(refused.Open());
}

// The device hands itself to the subscriber as the one receiver of its topics (which the
// subscriber routes before the first SUBSCRIBE goes out); a failed open leaves nothing to
// unsubscribe or forget.
TEST_F(DeviceTest, TheDeviceIsTheReceiverOfItsTopicsAndAFailedOpenLeavesNothing) {
    AddEntry(user_data(), 0);
    for (int32_t result : {0, 1}) {
        SCOPED_TRACE(result);
        subscribe_result = result;
        receivers.clear();
        unsubscribed.clear();
        forgotten.clear();
        {
            Device device(Handle(0), &directory_, this, this);
            EXPECT_EQ(device.Open(), result == 0);
            EXPECT_EQ(receivers, std::vector<IObserver*>{&device});
            if (result == 0) {
                device.Close();
                EXPECT_EQ(unsubscribed, std::vector<uint32_t>{0});
            }
        }
        EXPECT_TRUE(forgotten.empty()) << "closed or never opened: nothing to forget";
    }
    // One dropped without a close is forgotten by the subscriber before it goes.
    subscribe_result = 0;
    IObserver* dropped = nullptr;
    {
        Device device(Handle(0), &directory_, this, this);
        ASSERT_TRUE(device.Open());
        dropped = &device;
    }
    EXPECT_EQ(forgotten, std::vector<IObserver*>{dropped});
}

TEST_F(DeviceTest, CloseUnsubscribesTheTopicsOfTheEntryCopiedAtOpen) {
    AddEntry(user_data(), 1);
    Device device(Handle(1), &directory_, this, this);
    ASSERT_TRUE(device.Open());
    // The account's list changes under the open device (another login filled the record).
    user_data()->devices[0].index = 7;
    device.gps_queue().Push(GpsRecord{});
    device.repeat_history(datapath::HistoryKind::kCanFd).push_back(42);
    EXPECT_TRUE(device.Close());
    EXPECT_EQ(unsubscribed, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(device.gps_queue().empty());
    EXPECT_TRUE(device.repeat_history(datapath::HistoryKind::kCanFd).empty());
}

TEST_F(DeviceTest, CreateChannelKeepsTheLowByteAndExistingChannels) {
    AddEntry(user_data(), 3);
    Device device(Handle(3), &directory_, this, this);
    ASSERT_TRUE(device.Open());
    EXPECT_EQ(device.CreateChannel(0), 0x00290300u);
    EXPECT_EQ(device.CreateChannel(0x103), 0x00290303u);
    CanChannel* channel = device.FindChannel(3);
    ASSERT_NE(channel, nullptr);
    channel->can_queue().Push(CanReceiveRecord{});
    EXPECT_EQ(device.CreateChannel(3), 0x00290303u);
    EXPECT_EQ(device.FindChannel(3), channel);
    EXPECT_EQ(channel->CanReceiveCount(), 1u);
    EXPECT_EQ(channel->handle(), 0x00290303u);
    EXPECT_EQ(channel->channel_index(), 3u);
    EXPECT_FALSE(channel->data_object_mode());

    EXPECT_TRUE(device.HasChannel(0));
    EXPECT_FALSE(device.HasChannel(1));
    EXPECT_EQ(device.ChannelByHandle(0x00290303u), channel);
    EXPECT_EQ(device.ChannelByHandle(0x00290403u), nullptr);
    // The device-level channel is not one of the table's channels.
    EXPECT_TRUE(device.device_channel().data_object_mode());
    EXPECT_EQ(device.device_channel().handle(), 0x00290300u);
    EXPECT_NE(&device.device_channel(), device.FindChannel(0));
    device.Close();
}

// The expected value holds the major number in the high byte and the minor in the low byte.
struct VersionCase {
    const char* text;
    uint16_t expected;
};

TEST_F(DeviceTest, DeviceInfoScansVersionsAsHexadecimal) {
    const VersionCase cases[] = {
        {"V2.3", 0x0203},  {"V1.10", 0x0110},   {"", 0},     {"V2", 0x0200},      {"2.3", 0},
        {"VA.FF", 0x0AFF}, {"V1.0.11", 0x0100}, {"Vx.3", 0}, {"V123.45", 0x2345}, {"V1.", 0x0100},
    };
    AddEntry(user_data(), 0);
    for (const VersionCase& c : cases) {
        SetText(user_data()->devices[0].FwVer, c.text);
        SetText(user_data()->devices[0].HwVer, c.text);
        Device device(Handle(0), &directory_, this, this);
        ASSERT_TRUE(device.Open());
        DeviceInfo info{};
        device.FillDeviceInfo(&info);
        EXPECT_EQ(info.firmware_version, c.expected) << '"' << c.text << '"';
        EXPECT_EQ(info.hardware_version, c.expected) << '"' << c.text << '"';
        device.Close();
    }
}

TEST_F(DeviceTest, DeviceInfoFillsItsBytesFromTheEntryOfTheMomentOfOpening) {
    DeviceEntry& entry = AddEntry(user_data(), 0);
    std::memcpy(entry.Serial, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26);  // longer than 20
    std::memcpy(entry.model, "TC-402", 6);
    std::memset(entry.FwVer, 'V', sizeof entry.FwVer);  // fills its field, no terminator
    entry.can_count = 4;
    Device device(Handle(0), &directory_, this, this);
    ASSERT_TRUE(device.Open());
    entry.can_count = 9;  // a later refresh of the list does not reach the open device

    uint8_t buffer[80];
    std::memset(buffer, 0xAB, sizeof buffer);
    DeviceInfo* info = reinterpret_cast<DeviceInfo*>(buffer);
    device.FillDeviceInfo(info);
    EXPECT_EQ(info->driver_version, 0x0100);
    EXPECT_EQ(info->interface_version, 0x0100);
    EXPECT_EQ(info->firmware_version, 0);
    EXPECT_EQ(info->channel_count, 4);
    EXPECT_EQ(std::memcmp(info->serial_number, "ABCDEFGHIJKLMNOPQRST", 20), 0);
    EXPECT_EQ(std::memcmp(info->hardware_type, "TC-402\0\0", 8), 0);
    EXPECT_EQ(info->hardware_type[39], 0);
    EXPECT_EQ(buffer[8], 0xAB) << "spare bytes are not written";
    EXPECT_EQ(buffer[9], 0xAB);
    for (size_t i = 71; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0xAB) << "byte " << i;
    }
    device.FillDeviceInfo(nullptr);
    device.Close();
}

TEST_F(DeviceTest, SerialOfExactlyTwentyCharactersHasNoTerminator) {
    DeviceEntry& entry = AddEntry(user_data(), 0);
    std::memcpy(entry.Serial, "01234567890123456789", 20);
    Device device(Handle(0), &directory_, this, this);
    ASSERT_TRUE(device.Open());
    DeviceInfo info;
    std::memset(&info, 0xAB, sizeof info);
    device.FillDeviceInfo(&info);
    EXPECT_EQ(std::memcmp(info.serial_number, "01234567890123456789", 20), 0);
    EXPECT_EQ(info.hardware_type[0], 0) << "the next field starts right behind it";
    device.Close();
}

// The service thread looks channels up while a host thread creates them: a lookup sees
// either nothing or a complete channel, never a torn one.
TEST_F(DeviceTest, ChannelTableIsSafeUnderConcurrentInsertAndLookup) {
    AddEntry(user_data(), 3);
    Device device(Handle(3), &directory_, this, this);
    ASSERT_TRUE(device.Open());
    std::vector<uint32_t> order(256);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));

    std::atomic<bool> done{false};
    std::atomic<uint32_t> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (uint32_t index = 0; index < 256; ++index) {
                CanChannel* channel = device.FindChannel(static_cast<uint8_t>(index));
                if (channel != nullptr && (channel->channel_index() != index ||
                                           channel->handle() != (0x00290300u | index))) {
                    ++bad;
                }
                if (channel != nullptr) {
                    channel->can_queue().Push(CanReceiveRecord{});
                }
            }
        }
    });
    for (uint32_t index : order) {
        device.CreateChannel(index);
        std::this_thread::yield();
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0u);
    for (uint32_t index = 0; index < 256; ++index) {
        EXPECT_TRUE(device.HasChannel(static_cast<uint8_t>(index)));
    }
    device.Close();
}

TEST_F(DeviceTest, ReceiveGpsWithoutFixesReturnsZeroAfterTheWait) {
    AddEntry(user_data(), 0);
    Device device(Handle(0), &directory_, this, this);
    ASSERT_TRUE(device.Open());
    GpsRecord records[2];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.ReceiveGps(records, 2, 20), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    device.Close();
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../device/device_test_support.h"
#include "api/device_registry.h"

namespace {

using device_test::AddEntry;
using device_test::RecordedLinksTest;

const uint32_t kType = 0x29;
// The type sits from bit 16 up, the index in bits 8 to 15 and the channel in the low byte: 0x29 <<
// 16 | 3 << 8 is 0x00290300, and channel 1 of it is 0x00290301.
const uint32_t kDevice = 0x00290300;  // type 0x29, index 3

// Builds a fresh registry for each test, with device entries 0 to 3 already in its user data, as
// OpenDevice refuses an index that has no entry.
class RegistryTest : public RecordedLinksTest {
protected:
    void SetUp() override {
        RecordedLinksTest::SetUp();
        // The fixture itself serves as both link arguments, so the base class is set up before the
        // registry is built on it.
        registry_ = std::make_unique<DeviceRegistry>(ConfigSettings(), this, this);
        for (uint32_t index = 0; index < 4; ++index) {
            AddEntry(registry_->communication().GetUserData(), index);
        }
    }
    void TearDown() override {
        // The registry holds links to this fixture, so it goes first, while the base class's part
        // is still set up.
        registry_.reset();
        RecordedLinksTest::TearDown();
    }
    DeviceRegistry& registry() { return *registry_; }
    // Opens type 0x29 index 3 with channels 0 and 1.
    void OpenWithChannels() {
        // A failing ASSERT returns from this helper only; the calling test carries on with its
        // next line.
        ASSERT_EQ(registry().OpenDevice(kType, 3, 0), kDevice);
        ASSERT_EQ(registry().InitCAN(kDevice, 0), kDevice);
        ASSERT_EQ(registry().InitCAN(kDevice, 1), kDevice | 1);
    }
    // Only for a device that is open and a channel that InitCAN has created: both lookups are
    // dereferenced without a check.
    CanChannel& Channel(uint8_t index) {
        return *registry().LookupDevice(kDevice)->FindChannel(index);
    }
    // The value is taken by copy so that a literal can be passed where SetReference wants a
    // pointer. The channel is fixed at 0.
    uint32_t SetRef(uint32_t index, uint32_t type, uint32_t value) {
        return registry().SetReference(kType, index, 0, type, &value);
    }

    // Held by pointer so that its life can start after the base class's SetUp and end before its
    // TearDown.
    std::unique_ptr<DeviceRegistry> registry_;
};

TEST_F(RegistryTest, HandlesOfDevicesAndChannels) {
    // The third argument leaves no mark on the handle.
    EXPECT_EQ(registry().OpenDevice(kType, 3, 0xDEAD), 0x00290300u);
    EXPECT_EQ(registry().InitCAN(kDevice, 1), 0x00290301u);
    EXPECT_EQ(registry().InitCAN(kDevice, 0), 0x00290300u);
    // Only the low byte of the channel number counts: 0x101 becomes channel 1, which exists
    // already, and the same handle comes back.
    EXPECT_EQ(registry().InitCAN(kDevice, 0x101), 0x00290301u);
    EXPECT_EQ(registry().StartCAN(0x00290301u), 1u);
    // Channel 2 was never initialised, so its handle finds nothing although its device is open.
    EXPECT_EQ(registry().StartCAN(0x00290302u), 0u);
    // Bits 16-31 of the type are lost; the index keeps its low byte.
    EXPECT_EQ(DeviceRegistry::DeviceHandle(0x12340029, 0x103), 0x00290300u);
    // Type 0 with index 0 maps to 0, the same value OpenDevice gives for a failure.
    EXPECT_EQ(DeviceRegistry::DeviceHandle(0, 0), 0u);
    // A channel handle with a nonzero low byte finds no device.
    EXPECT_EQ(registry().InitCAN(0x00290301u, 2), 0u);
}

// Opens are not counted: a second open returns the existing device with its channels intact, and a
// single close ends it for both callers.
TEST_F(RegistryTest, OpenTwiceReturnsTheSameDeviceAndOneCloseClosesIt) {
    ASSERT_EQ(registry().OpenDevice(kType, 3, 0), kDevice);
    registry().InitCAN(kDevice, 1);
    EXPECT_EQ(registry().OpenDevice(kType, 3, 0), kDevice);
    EXPECT_EQ(registry().OpenDeviceCount(), 1u);
    EXPECT_EQ(subscribed.size(), 1u) << "the second open creates nothing";
    EXPECT_EQ(registry().StartCAN(kDevice | 1), 1u) << "the channel survived the second open";

    EXPECT_EQ(registry().CloseDevice(kDevice), 1u);
    EXPECT_EQ(registry().OpenDeviceCount(), 0u);
    // The channels go with their device, so the old channel handle finds nothing.
    EXPECT_EQ(registry().StartCAN(kDevice | 1), 0u);
    EXPECT_EQ(registry().CloseDevice(kDevice), 1u) << "unknown handles close with 1";
    EXPECT_EQ(registry().CloseDevice(0x12345600u), 1u);
}

TEST_F(RegistryTest, FailedOpenLeavesNoTrace) {
    EXPECT_EQ(registry().OpenDevice(kType, 9, 0), 0u);  // no such entry
    // Index 2 does have an entry, so the open gets as far as the subscription, and a nonzero
    // result there makes it fail.
    subscribe_result = 1;
    EXPECT_EQ(registry().OpenDevice(kType, 2, 0), 0u);  // subscription refused
    EXPECT_EQ(registry().OpenDeviceCount(), 0u);
    // An open device answers 1 even for a null record, so the 0 here means that the handle is
    // unknown and not that the pointer was refused.
    EXPECT_EQ(registry().GetDeviceInf(TARN_DEVICE_HANDLE(kType, 2), nullptr), 0u);
}

// Every export on a handle that finds nothing: 0, and no byte of host memory written.
TEST_F(RegistryTest, UnknownHandlesGiveZeroAndWriteNothing) {
    OpenWithChannels();
    // In turn: a channel never initialised, a type never opened, an index never opened (0x0301 |
    // 0x0400 is 0x0701, index 7), and the zero handle.
    const uint32_t unknown[] = {0x00290302u, 0x00280300u, 0x00290301u | 0x0400u, 0};
    for (uint32_t handle : unknown) {
        // 8 records of 80 bytes make 640, more than two of any record type read below; the
        // largest, DataObject, needs 200.
        uint8_t buffer[8 * sizeof(CanFdReceiveRecord)];
        std::memset(buffer, 0xAB, sizeof buffer);
        auto* can = reinterpret_cast<CanReceiveRecord*>(buffer);
        auto* fd = reinterpret_cast<CanFdReceiveRecord*>(buffer);
        auto* objects = reinterpret_cast<DataObject*>(buffer);
        auto* gps = reinterpret_cast<GpsRecord*>(buffer);
        auto* info = reinterpret_cast<DeviceInfo*>(buffer);
        auto* error = reinterpret_cast<ChannelErrorInfo*>(buffer);
        CanTransmitRecord tx[2] = {};
        CanFdTransmitRecord fd_tx[2] = {};
        DataObject data_tx[2] = {};
        EXPECT_EQ(registry().GetDeviceInf(handle, info), 0u);
        EXPECT_EQ(registry().StartCAN(handle), 0u);
        EXPECT_EQ(registry().ResetCAN(handle), 0u);
        EXPECT_EQ(registry().ReadChannelErrInfo(handle, error), 0u);
        EXPECT_EQ(registry().ReadChannelStatus(handle), 0u);
        EXPECT_EQ(registry().GetReceiveNum(handle, 0), 0u);
        EXPECT_EQ(registry().GetReceiveNum(handle, 1), 0u);
        EXPECT_EQ(registry().Transmit(handle, tx, 2), 0u);
        EXPECT_EQ(registry().TransmitFD(handle, fd_tx, 2), 0u);
        EXPECT_EQ(registry().Receive(handle, can, 2, 10), 0u);
        EXPECT_EQ(registry().ReceiveFD(handle, fd, 2, 10), 0u);
        EXPECT_EQ(registry().ReceiveData(handle, objects, 2, 10), 0u);
        EXPECT_EQ(registry().TransmitData(handle, data_tx, 2), 0u);
        EXPECT_EQ(registry().ReceiveGps(handle, gps, 2, 10), 0u);
        for (uint8_t byte : buffer) {
            ASSERT_EQ(byte, 0xAB) << "handle " << std::hex << handle;
        }
    }
    // None of the refused transmits reached the link either.
    EXPECT_TRUE(batches.empty());
}

TEST_F(RegistryTest, ReceiveNumCountsByTheLowByteOfTheType) {
    OpenWithChannels();
    // The channel's queues are filled unequally, two CAN records against one CAN FD record, so
    // that each count shows which queue it came from.
    Channel(1).can_queue().Push(CanReceiveRecord{});
    Channel(1).can_queue().Push(CanReceiveRecord{});
    Channel(1).canfd_queue().Push(CanFdReceiveRecord{});
    Device& device = *registry().LookupDevice(kDevice);
    device.device_channel().data_queue().Push(DataObject{});

    EXPECT_EQ(registry().GetReceiveNum(kDevice | 1, 0), 2u);
    // 0x100 has a low byte of 0 and therefore counts the CAN queue, like type 0.
    EXPECT_EQ(registry().GetReceiveNum(kDevice | 1, 0x100), 2u);
    EXPECT_EQ(registry().GetReceiveNum(kDevice | 1, 1), 1u);
    // A type with no queue of its own counts as 0.
    EXPECT_EQ(registry().GetReceiveNum(kDevice | 1, 3), 0u);
    EXPECT_EQ(registry().GetReceiveNum(kDevice | 1, 2), 0u) << "merged reception is off";
    ASSERT_EQ(SetRef(3, TARN_REF_MERGED_RECEPTION, 1), 1u);
    // Type 2 counts the device's data queue, not a channel's. The 0x55 in the channel byte is
    // therefore dropped and the device found, though it has no such channel.
    EXPECT_EQ(registry().GetReceiveNum(kDevice | 0x55, 2), 1u) << "the low byte is cleared";

    // A reset empties both of the channel's queues, so neither count keeps its earlier records.
    EXPECT_EQ(registry().ResetCAN(kDevice | 1), 1u);
    EXPECT_EQ(registry().GetReceiveNum(kDevice | 1, 0), 0u);
    EXPECT_EQ(registry().GetReceiveNum(kDevice | 1, 1), 0u);
}

TEST_F(RegistryTest, ReceiveAndErrorReadReachTheChannel) {
    OpenWithChannels();
    CanReceiveRecord record{};
    record.frame.can_id = 0x123;
    Channel(1).can_queue().Push(record);
    ChannelErrorInfo error{};
    error.error_code = 0x10;
    Channel(1).error_queue().Push(error);

    CanReceiveRecord received[2];
    // There is room for two but only one is queued: the result is the number delivered, not the
    // number asked for.
    EXPECT_EQ(registry().Receive(kDevice | 1, received, 2, 0), 1u);
    EXPECT_EQ(received[0].frame.can_id, 0x123u);
    ChannelErrorInfo info{};
    EXPECT_EQ(registry().ReadChannelErrInfo(kDevice | 1, &info), 1u);
    EXPECT_EQ(info.error_code, 0x10u);
    // Reading an error takes it off the queue, so the second read finds none.
    EXPECT_EQ(registry().ReadChannelErrInfo(kDevice | 1, &info), 0u);
    DeviceInfo device_info{};
    EXPECT_EQ(registry().GetDeviceInf(kDevice, &device_info), 1u);
    EXPECT_EQ(device_info.driver_version, 0x0100);
    // A null record is accepted for an open device, and the call still gives 1.
    EXPECT_EQ(registry().GetDeviceInf(kDevice, nullptr), 1u);
}

// Follows each reference type through its states: unset, set without a device, set with one, and
// called with a null pointer. The transmit inhibit keeps the exact number it was given, while
// merged reception and the auxiliary setting come back as 0 or 1.
TEST_F(RegistryTest, ReferenceTypesFollowTheirTables) {
    uint32_t value = 0xAB;
    // Type 1 lives in the registry: no device needed.
    EXPECT_EQ(registry().GetReference(kType, 3, 0, TARN_REF_TRANSMIT_INHIBIT, &value), 0u);
    // A read of something never set leaves the caller's variable as it was.
    EXPECT_EQ(value, 0xABu);
    EXPECT_EQ(SetRef(3, TARN_REF_TRANSMIT_INHIBIT, 7), 1u);
    EXPECT_EQ(registry().GetReference(kType, 3, 9, TARN_REF_TRANSMIT_INHIBIT, &value), 1u)
        << "the channel byte is not part of the key";
    EXPECT_EQ(value, 7u);
    // Types 2 and 3 need the device open.
    EXPECT_EQ(SetRef(3, TARN_REF_MERGED_RECEPTION, 1), 0u);
    EXPECT_EQ(SetRef(3, TARN_REF_AUXILIARY, 1), 0u);
    EXPECT_EQ(registry().GetReference(kType, 3, 0, TARN_REF_MERGED_RECEPTION, &value), 0u);

    OpenWithChannels();
    // Each row sets a value and reads it back through channel 1, although SetRef writes through
    // channel 0. A nonzero 5 or 9 reads back as 1.
    struct Case {
        uint32_t type;
        uint32_t set_to;
        uint32_t read_back;
    } cases[] = {{TARN_REF_MERGED_RECEPTION, 0, 0},
                 {TARN_REF_MERGED_RECEPTION, 5, 1},
                 {TARN_REF_AUXILIARY, 9, 1},
                 {TARN_REF_AUXILIARY, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(SetRef(3, c.type, c.set_to), 1u);
        // Refilled on each pass so that a value left from the previous row cannot satisfy the
        // check.
        value = 0xAB;
        EXPECT_EQ(registry().GetReference(kType, 3, 1, c.type, &value), 1u);
        EXPECT_EQ(value, c.read_back) << "type " << c.type << " set to " << c.set_to;
    }

    // The device is open by now, so these refusals are not due to a missing device.
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u}) {
        EXPECT_EQ(registry().GetReference(kType, 3, 0, type, nullptr), 0u) << type;
        EXPECT_EQ(registry().SetReference(kType, 3, 0, type, nullptr), 0u) << type;
    }
    // The pointer is valid in this call and the next, so what is refused is the type: 4 cannot be
    // set and 0 cannot be read.
    EXPECT_EQ(SetRef(3, 4, 1), 0u);
    EXPECT_EQ(registry().GetReference(kType, 3, 0, 0, &value), 0u);
}

TEST_F(RegistryTest, SessionStateIsAReadOnlyViewOfTheLibrary) {
    uint32_t value = 0xAB;
    // Any device numbers, opened or not: the view is the library's, not a device's.
    EXPECT_EQ(registry().GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &value), 1u);
    EXPECT_EQ(value, static_cast<uint32_t>(TARN_SESSION_NONE)) << "no session before a connect";
    // Refilled so that the second read has to write the state itself. Index 77 has no device
    // entry, which makes no difference.
    value = 0xAB;
    EXPECT_EQ(registry().GetReference(kType, 77, 5, TARN_REF_SESSION_STATE, &value), 1u);
    EXPECT_EQ(value, static_cast<uint32_t>(TARN_SESSION_NONE));
    EXPECT_EQ(registry().GetReference(kType, 3, 0, TARN_REF_SESSION_STATE, nullptr), 0u);

    OpenWithChannels();
    const uint32_t up = TARN_SESSION_UP;
    // The device is open and the pointer valid, so only the read-only rule can refuse this.
    EXPECT_EQ(registry().SetReference(kType, 3, 0, TARN_REF_SESSION_STATE, &up), 0u);
    EXPECT_EQ(registry().GetReference(kType, 3, 0, TARN_REF_SESSION_STATE, &value), 1u);
    EXPECT_EQ(value, static_cast<uint32_t>(TARN_SESSION_NONE)) << "setting it changes nothing";
    EXPECT_EQ(registry().GetReference(kType, 3, 0, TARN_REF_SESSION_STATE + 0xF0, &value), 0u)
        << "an unknown view is refused";

    // The cause of the last failed connect: none before any, and read only as well.
    value = 0xAB;
    EXPECT_EQ(registry().GetReference(kType, 77, 5, TARN_REF_CONNECT_CAUSE, &value), 1u);
    EXPECT_EQ(value, static_cast<uint32_t>(TARN_CAUSE_NONE));
    // A cause combines several flags, so a plausible value is offered here and must still be
    // refused.
    const uint32_t refused = TARN_CAUSE_AT_REST | TARN_CAUSE_REFUSED;
    EXPECT_EQ(registry().SetReference(kType, 3, 0, TARN_REF_CONNECT_CAUSE, &refused), 0u);
    EXPECT_EQ(registry().GetReference(0, 0, 0, TARN_REF_CONNECT_CAUSE, &value), 1u);
    EXPECT_EQ(value, static_cast<uint32_t>(TARN_CAUSE_NONE));
    EXPECT_EQ(registry().GetReference(0, 0, 0, TARN_REF_CONNECT_CAUSE, nullptr), 0u);
}

// The inhibit is kept in the registry under the device's type and index, so closing the device
// does not clear it. Merged reception belongs to the open device and has to be switched on again
// after each open.
TEST_F(RegistryTest, TransmitInhibitSurvivesCloseAndReopen) {
    OpenWithChannels();
    CanTransmitRecord frames[3] = {};
    CanFdTransmitRecord fd_frames[2] = {};
    DataObject objects[1] = {};
    objects[0].data_type = TARN_DATA_TYPE_FRAME;
    objects[0].channel = 1;
    // TransmitData gives 0 while merged reception is off. Without this line the zeros expected
    // from it below would prove nothing about the inhibit.
    ASSERT_EQ(SetRef(3, TARN_REF_MERGED_RECEPTION, 1), 1u);
    EXPECT_EQ(registry().Transmit(kDevice | 1, frames, 3), 3u);

    ASSERT_EQ(SetRef(3, TARN_REF_TRANSMIT_INHIBIT, 1), 1u);
    EXPECT_EQ(registry().Transmit(kDevice | 1, frames, 3), 0u);
    EXPECT_EQ(registry().TransmitFD(kDevice | 1, fd_frames, 2), 0u);
    EXPECT_EQ(registry().TransmitData(kDevice, objects, 1), 0u);

    registry().CloseDevice(kDevice);
    OpenWithChannels();
    // Set on the reopened device for the same reason: the 0 from TransmitData must come from the
    // inhibit alone.
    ASSERT_EQ(SetRef(3, TARN_REF_MERGED_RECEPTION, 1), 1u);
    EXPECT_EQ(registry().Transmit(kDevice | 1, frames, 3), 0u);
    EXPECT_EQ(registry().TransmitData(kDevice, objects, 1), 0u);

    // Writing 0 lifts the inhibit at once, without reopening the device, and the same calls now
    // return their full counts.
    ASSERT_EQ(SetRef(3, TARN_REF_TRANSMIT_INHIBIT, 0), 1u);
    EXPECT_EQ(registry().Transmit(kDevice | 1, frames, 3), 3u);
    EXPECT_EQ(registry().TransmitFD(kDevice | 1, fd_frames, 2), 2u);
    EXPECT_EQ(registry().TransmitData(kDevice, objects, 1), 1u);
}

// A channel counts the frames of its packages that went out unconfirmed; only those it sent.
TEST_F(RegistryTest, UnconfirmedFramesArePerChannelAndReadOnly) {
    OpenWithChannels();
    uint32_t value = 0xAB;
    EXPECT_EQ(registry().GetReference(kType, 3, 1, TARN_REF_UNCONFIRMED_FRAMES, &value), 1u);
    EXPECT_EQ(value, 0u);
    std::vector<CanTransmitRecord> frames(1500);
    EXPECT_EQ(registry().Transmit(kDevice | 1, frames.data(), 1500), 1500u);
    confirmed = false;
    EXPECT_EQ(registry().Transmit(kDevice | 1, frames.data(), 1500), 0u) << "none confirmed";
    EXPECT_EQ(registry().GetReference(kType, 3, 1, TARN_REF_UNCONFIRMED_FRAMES, &value), 1u);
    EXPECT_EQ(value, 1500u);
    EXPECT_EQ(registry().GetReference(kType, 3, 0, TARN_REF_UNCONFIRMED_FRAMES, &value), 1u);
    EXPECT_EQ(value, 0u) << "the other channel sent nothing";
    value = 0xAB;
    EXPECT_EQ(registry().GetReference(kType, 3, 5, TARN_REF_UNCONFIRMED_FRAMES, &value), 0u);
    EXPECT_EQ(value, 0xABu) << "no such channel: nothing written";
    EXPECT_EQ(registry().SetReference(kType, 3, 1, TARN_REF_UNCONFIRMED_FRAMES, &value), 0u);
}

// Each channel's packages start from a serial of its own, anywhere in 0 to 255, and count on
// from it. The gateway drops a package whose serial repeats the one before, so channels made
// in the same moment (several devices opened at once, a device closed and opened again, within
// one second) must not start alike. 136 channels, each with its first two packages: the 16 of
// each of four devices and their device-level ones, the devices opened twice.
TEST_F(RegistryTest, EachChannelStartsItsPackageSerialsOfItsOwn) {
    CanTransmitRecord frame = {};
    frame.frame.can_dlc = 1;
    DataObject object = {};
    object.data_type = TARN_DATA_TYPE_FRAME;
    // The serial of the first of two packages, after checking that the second has the next.
    auto start_of = [this](const std::function<uint32_t()>& send) -> int {
        batches.clear();
        if (send() != 1 || send() != 1 || batches.size() != 2) {
            ADD_FAILURE() << "two packages sent";
            return -1;
        }
        EXPECT_EQ(batches[1].serial, static_cast<uint8_t>(batches[0].serial + 1));
        return batches[0].serial;
    };
    std::vector<int> starts;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t index = 0; index < 4; ++index) {
            uint32_t device = DeviceRegistry::DeviceHandle(kType, index);
            ASSERT_EQ(registry().OpenDevice(kType, index, 0), device);
            for (uint32_t channel = 0; channel < CanChannel::kTransmitChannels; ++channel) {
                ASSERT_EQ(registry().InitCAN(device, channel), device | channel);
                starts.push_back(
                    start_of([&] { return registry().Transmit(device | channel, &frame, 1); }));
            }
            ASSERT_EQ(SetRef(index, TARN_REF_MERGED_RECEPTION, 1), 1u);
            starts.push_back(start_of([&] { return registry().TransmitData(device, &object, 1); }));
        }
        for (uint32_t index = 0; index < 4; ++index) {
            registry().CloseDevice(DeviceRegistry::DeviceHandle(kType, index));
        }
    }
    ASSERT_EQ(starts.size(), 136u);
    // 136 draws from 256 values give about 105 different ones; a start shared by the channels
    // made together, or taken from a few bits only, gives far fewer.
    std::set<int> distinct(starts.begin(), starts.end());
    EXPECT_GE(distinct.size(), 64u);
    EXPECT_GE(*distinct.rbegin(), 128) << "the high half of the byte is used";
    EXPECT_LT(*distinct.begin(), 128);
}

TEST_F(RegistryTest, DataObjectCallsWorkOnlyWithMergedReception) {
    OpenWithChannels();
    DataObject objects[2] = {};
    objects[0].data_type = TARN_DATA_TYPE_FRAME;
    objects[0].channel = 0;
    // Queued first, so that the 0 from ReceiveData means a refusal and not an empty queue.
    registry().LookupDevice(kDevice)->device_channel().data_queue().Push(objects[0]);
    EXPECT_EQ(registry().TransmitData(kDevice, objects, 1), 0u);
    EXPECT_EQ(registry().ReceiveData(kDevice, objects, 2, 0), 0u);
    EXPECT_TRUE(batches.empty());

    ASSERT_EQ(SetRef(3, TARN_REF_MERGED_RECEPTION, 1), 1u);
    // The object pushed earlier is still there: the refused receive did not consume it. It is
    // copied into objects[0], which the next line then transmits.
    EXPECT_EQ(registry().ReceiveData(kDevice, objects, 2, 0), 1u);
    EXPECT_EQ(registry().TransmitData(kDevice, objects, 1), 1u);
    EXPECT_EQ(registry().TransmitData(kDevice | 1, objects, 1), 0u) << "a device handle only";
}

TEST_F(RegistryTest, GpsReceiveFindsTheDevice) {
    OpenWithChannels();
    GpsRecord fix{};
    fix.year = 2026;
    // Fixes are queued on the device and not on a channel, so the plain device handle is the one
    // that reads them.
    registry().LookupDevice(kDevice)->gps_queue().Push(fix);
    GpsRecord out[2];
    EXPECT_EQ(registry().ReceiveGps(kDevice, out, 2, 0), 1u);
    EXPECT_EQ(out[0].year, 2026);
}

// With no connection there is nothing to end: the call gives 0 and neither closes the device nor
// drops its subscription.
TEST_F(RegistryTest, DisconnectWhenNotConnectedLeavesDevicesOpen) {
    OpenWithChannels();
    EXPECT_EQ(registry().IsConnected(), 0u);
    EXPECT_EQ(registry().DisconnectServer(), 0u);
    EXPECT_EQ(registry().OpenDeviceCount(), 1u);
    EXPECT_TRUE(unsubscribed.empty());
}

TEST(RegistryUserDataTest, BeforeLoginOnlyTheVersionIsSet) {
    DeviceRegistry registry;
    UserData* user_data = registry.GetUserData(0);
    ASSERT_NE(user_data, nullptr);
    // Repeated calls give the same record, the one Communication holds, so a host may keep the
    // pointer while the registry lives.
    EXPECT_EQ(registry.GetUserData(0), user_data);
    EXPECT_EQ(user_data, registry.communication().GetUserData());
    EXPECT_STREQ(user_data->version, "V1.0.11.30103");
    EXPECT_EQ(user_data->device_count, 0u);
    UserData expected;
    // Compared byte by byte, so the expected record is zeroed whole, padding included. The 13
    // characters copied next leave out the terminator, which the zeros supply.
    std::memset(&expected, 0, sizeof expected);
    std::memcpy(expected.version, "V1.0.11.30103", 13);
    EXPECT_EQ(std::memcmp(user_data, &expected, sizeof expected), 0);
    EXPECT_EQ(registry.OpenDevice(kType, 0, 0), 0u) << "no devices before a login";
}

// Eight threads ask for the shared registry at about the same time and must all get one object.
// Each writes only its own element of a vector sized beforehand, and the joins come before the
// results are read.
TEST(RegistryInstanceTest, ConcurrentFirstCallsShareOneRegistry) {
    std::vector<std::thread> threads;
    std::vector<DeviceRegistry*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &DeviceRegistry::Instance(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (DeviceRegistry* registry : seen) {
        EXPECT_EQ(registry, seen[0]);
    }
}

}  // namespace

// A host call never waits for another's round trip: while one thread's transmit waits for its
// acknowledgement and another's open waits for its SUBACKs, every other call on other devices
// and channels returns (a call that waited for the registry lock would never come back before
// the held exchanges are let go).
class RegistryWhileTheNetworkWaits : public RegistryTest {
protected:
    int32_t SubscribeDevice(const DeviceEntry& entry, IObserver* device) override {
        if (entry.index == 2) {
            Hold();
        }
        return RecordedLinksTest::SubscribeDevice(entry, device);
    }
    bool Publish(const char* topic, const uint8_t* package, uint32_t package_len) override {
        Hold();
        return RecordedLinksTest::Publish(topic, package, package_len);
    }
    // Blocks the calling thread until Release.
    void Hold() {
        std::unique_lock<std::mutex> lock(hold_lock_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void AwaitHeld(int count) {
        std::unique_lock<std::mutex> lock(hold_lock_);
        changed_.wait(lock, [&] { return held_ == count; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(hold_lock_);
        released_ = true;
        changed_.notify_all();
    }

    std::mutex hold_lock_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

TEST_F(RegistryWhileTheNetworkWaits, OtherCallsGoOn) {
    OpenWithChannels();
    ASSERT_EQ(registry().OpenDevice(kType, 1, 0), 0x00290100u);
    ASSERT_EQ(registry().InitCAN(0x00290100u, 0), 0x00290100u);
    CanTransmitRecord frame{};
    std::thread transmitter([&] { EXPECT_EQ(registry().Transmit(kDevice | 1, &frame, 1), 1u); });
    std::thread opener([&] { EXPECT_EQ(registry().OpenDevice(kType, 2, 0), 0x00290200u); });
    AwaitHeld(2);

    auto others = std::async(std::launch::async, [&] {
        Channel(0).can_queue().Push(CanReceiveRecord{});
        CanReceiveRecord received[2];
        EXPECT_EQ(registry().Receive(kDevice, received, 2, 0), 1u);
        uint32_t value = 0;
        EXPECT_EQ(registry().GetReference(kType, 3, 0, TARN_REF_MERGED_RECEPTION, &value), 1u);
        EXPECT_EQ(registry().SetReference(kType, 3, 0, TARN_REF_TRANSMIT_INHIBIT, &value), 1u);
        DeviceInfo info{};
        EXPECT_EQ(registry().GetDeviceInf(kDevice, &info), 1u);
        EXPECT_EQ(registry().InitCAN(kDevice, 2), kDevice | 2);
        EXPECT_EQ(registry().GetReceiveNum(kDevice | 1, 0), 0u);
        EXPECT_EQ(registry().CloseDevice(0x00290100u), 1u);
        EXPECT_EQ(registry().OpenDevice(kType, 0, 0), 0x00290000u);
    });
    bool returned = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    Release();
    transmitter.join();
    opener.join();
    ASSERT_TRUE(returned) << "a call waited for another's exchange";
    others.get();
    EXPECT_EQ(registry().OpenDeviceCount(), 3u);
}

// Two opens of one device share one open; an open and a close of one device take turns.
TEST_F(RegistryTest, OpensAndClosesOfOneDeviceTakeTurns) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                if (registry().OpenDevice(kType, 3, 0) == kDevice) {
                    registry().CloseDevice(kDevice);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(registry().OpenDeviceCount(), 0u);
    EXPECT_EQ(subscribed.size(), unsubscribed.size()) << "every open device was closed once";
}

// An open or a close that throws (out of memory: the export's guard makes it a failure) still
// ends its handle's turn; otherwise every later open and close of the handle, and a
// disconnect, would wait for it for ever.
class RegistryWhenASubscriptionThrows : public RegistryTest {
protected:
    int32_t SubscribeDevice(const DeviceEntry& entry, IObserver* device) override {
        if (throw_on_subscribe) {
            throw std::bad_alloc();
        }
        return RecordedLinksTest::SubscribeDevice(entry, device);
    }
    int32_t UnsubscribeDevice(const DeviceEntry& entry, IObserver* device) override {
        if (throw_on_unsubscribe) {
            throw std::bad_alloc();
        }
        return RecordedLinksTest::UnsubscribeDevice(entry, device);
    }
    // The next open of the handle, on a thread of its own: false when it never returns (the
    // registry is then left to the waiting thread, not freed under it).
    bool OpensAgain() {
        auto opened = std::make_shared<std::promise<uint32_t>>();
        std::future<uint32_t> result = opened->get_future();
        DeviceRegistry* registry = registry_.get();
        std::thread([registry, opened] {
            opened->set_value(registry->OpenDevice(kType, 3, 0));
        }).detach();
        if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            (void)registry_.release();
            return false;
        }
        return result.get() == kDevice;
    }

    bool throw_on_subscribe = false;
    bool throw_on_unsubscribe = false;
};

TEST_F(RegistryWhenASubscriptionThrows, TheHandlesTurnEndsAllTheSame) {
    throw_on_subscribe = true;
    EXPECT_THROW(registry().OpenDevice(kType, 3, 0), std::bad_alloc);
    throw_on_subscribe = false;
    ASSERT_TRUE(OpensAgain()) << "the open that threw kept the handle's turn";

    throw_on_unsubscribe = true;
    EXPECT_THROW(registry().CloseDevice(kDevice), std::bad_alloc);
    throw_on_unsubscribe = false;
    ASSERT_TRUE(OpensAgain()) << "the close that threw kept the handle's turn";
}

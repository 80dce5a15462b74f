// Shared by the device and API tests: an account's device list written straight into
// Communication's user-data record, and a fixture that answers the subscriptions without a
// broker and records the packages the channels publish.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/communication.h"
#include "datapath/byte_order.h"
#include "datapath/outbound.h"
#include "datapath/raw_records.h"
#include "device/can_channel.h"
#include "device/device.h"
#include "device/session_links.h"
#include "tarncloud.h"

namespace device_test {

// Writes text into a fixed-width field: zero-filled behind it, no terminator at full width.
template <size_t Width>
void SetText(char (&field)[Width], const char* text) {
    size_t length = std::min(std::strlen(text), Width);
    std::memset(field, 0, Width);
    std::memcpy(field, text, length);
}

// Appends an entry with the given device index; every channel may transmit.
inline DeviceEntry& AddEntry(UserData* user_data, uint32_t index,
                             const char* devtype = "can-common") {
    DeviceEntry& entry = user_data->devices[user_data->device_count++];
    std::memset(&entry, 0, sizeof entry);
    entry.index = index;
    SetText(entry.devtype, devtype);
    std::snprintf(entry.devid, sizeof entry.devid, "dev%u", index);
    SetText(entry.owner, "owner");
    entry.can_count = 2;
    for (ChannelConfig& channel : entry.channels) {
        channel.IsDowload = 1;
    }
    return entry;
}

// One package as the recorder took it, read back from its bytes.
struct SentBatch {
    uint8_t kind;    // 1 classic, 3 classic frames as CAN/CAN FD records, 4 CAN FD
    uint8_t serial;  // the sending channel's package serial
    uint32_t channel_index;
    uint32_t count;
    std::vector<uint32_t> can_ids;
    std::vector<uint32_t> transmit_types;
};

// Devices of these tests subscribe and send through the fixture, which records what they do in
// place of a session: every package is read back from its bytes and confirmed (or, as the test
// says, not sent).
class RecordedLinksTest : public ::testing::Test, public DeviceSubscriber, public PackageSender {
protected:
    int32_t SubscribeDevice(const DeviceEntry& entry, IObserver* device) override {
        subscribed.push_back(entry.index);
        receivers.push_back(device);
        return subscribe_result;
    }
    int32_t UnsubscribeDevice(const DeviceEntry& entry, IObserver*) override {
        unsubscribed.push_back(entry.index);
        return 0;
    }
    void ForgetDevice(IObserver* device) override { forgotten.push_back(device); }
    void SendPackages(const char* topic, OutboundPackage* packages, size_t count,
                      const UnconfirmedFrames& unconfirmed,
                      std::unique_lock<std::mutex>& order) override {
        order.unlock();
        for (size_t index = 0; index < count; ++index) {
            OutboundPackage& package = packages[index];
            bool published =
                Publish(topic, package.bytes.data(), static_cast<uint32_t>(package.bytes.size()));
            package.outcome = !published  ? PackageOutcome::kNotSent
                              : confirmed ? PackageOutcome::kConfirmed
                                          : PackageOutcome::kNotConfirmed;
            if (package.outcome == PackageOutcome::kNotConfirmed) {
                *unconfirmed += package.frames;
            }
        }
    }
    virtual bool Publish(const char* topic, const uint8_t* package, uint32_t package_len) {
        topics.push_back(topic);
        SentBatch sent{package[2], package[0], 0, 0, {}, {}};
        // Classic records: id at 4, flags at 8, channel at 10; CAN/CAN FD records 8, 12, 14.
        uint32_t record_size = sent.kind == 1 ? 20 : sent.kind == 3 ? 24 : 80;
        uint32_t id_at = sent.kind == 1 ? 4 : 8;
        EXPECT_GE(package_len, 18u) << "a package holds its head and its CRC";
        sent.count = package_len >= 18 ? (package_len - 18) / record_size : 0;
        // Classic records keep four bits of the transmit type, CAN/CAN FD records two.
        uint16_t type_mask =
            sent.kind == 1 ? datapath::kRawCanTxTypeMask : datapath::kRawFdTxTypeMask;
        for (uint32_t i = 0; i < sent.count; ++i) {
            const uint8_t* record = package + 16 + i * record_size;
            sent.can_ids.push_back(datapath::LoadBe32(record + id_at));
            sent.transmit_types.push_back(datapath::LoadBe16(record + id_at + 4) & type_mask);
            sent.channel_index = record[id_at + 6];
        }
        batches.push_back(sent);
        return publish_result && fail_send_number != batches.size();
    }

    int32_t subscribe_result = 0;
    std::vector<uint32_t> subscribed;
    std::vector<IObserver*> receivers;  // the receiver each subscription was given
    std::vector<uint32_t> unsubscribed;
    std::vector<IObserver*> forgotten;
    std::vector<std::string> topics;
    std::vector<SentBatch> batches;
    bool publish_result = true;
    bool confirmed = true;        // false: published packages go out but are not confirmed
    size_t fail_send_number = 0;  // 1-based number of the send that fails; 0 none
};

}  // namespace device_test

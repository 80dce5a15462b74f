// Shared by the device and API tests: an account's device list written straight into
// Communication's user-data record, subscriptions answered without a broker, and a recorder
// of the batches that the transmit side hands to the package send.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cloud/communication.h"
#include "device/can_channel.h"
#include "device/device.h"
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

struct SentBatch {
    PackageForm form;
    uint32_t channel_index;
    uint32_t count;
    uint32_t sender_handle;
    std::vector<uint32_t> can_ids;
    std::vector<uint32_t> transmit_types;
};

// Installs the subscription and send hooks for one test and removes them at its end.
class HookedTest : public ::testing::Test {
protected:
    void SetUp() override {
        Device::SetSubscriptionHook([this](const DeviceEntry& entry, bool subscribe) {
            (subscribe ? subscribed : unsubscribed).push_back(entry.index);
            return subscribe ? subscribe_result : 0;
        });
        CanChannel::SetSendHook([this](const CanChannel& channel, const TransmitBatch& batch) {
            SentBatch sent{batch.form, batch.channel_index, batch.count, channel.handle(), {}, {}};
            for (uint32_t i = 0; i < batch.count; ++i) {
                if (batch.form == PackageForm::kCanfd) {
                    sent.can_ids.push_back(batch.canfd_frames[i].frame.can_id);
                    sent.transmit_types.push_back(batch.canfd_frames[i].transmit_type);
                } else {
                    sent.can_ids.push_back(batch.can_frames[i].frame.can_id);
                    sent.transmit_types.push_back(batch.can_frames[i].transmit_type);
                }
            }
            batches.push_back(sent);
            bool ok = fail_send_number != batches.size();
            return ok;
        });
    }
    void TearDown() override {
        Device::SetSubscriptionHook(nullptr);
        CanChannel::SetSendHook(nullptr);
    }

    int32_t subscribe_result = 0;
    std::vector<uint32_t> subscribed;
    std::vector<uint32_t> unsubscribed;
    std::vector<SentBatch> batches;
    size_t fail_send_number = 0;  // 1-based number of the send that fails; 0 none
};

}  // namespace device_test

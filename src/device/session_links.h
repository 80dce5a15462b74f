// The session's side of a device's links (device_links.h): its entry from the account's device
// list, its subscriptions and its channels' packages (QoS 1), all through Communication.
#pragma once

#include <cstdint>

#include "cloud/communication.h"
#include "datapath/outbound.h"
#include "device/device_links.h"
#include "tarncloud.h"

class CommunicationLinks final : public DeviceDirectory,
                                 public DeviceSubscriber,
                                 public datapath::PackagePublisher {
public:
    explicit CommunicationLinks(Communication& communication) : communication_(communication) {}

    bool CopyDeviceEntry(uint32_t device_index, DeviceEntry* out) const override {
        return communication_.CopyDeviceEntry(device_index, out);
    }
    int32_t SubscribeDevice(const DeviceEntry& entry, IObserver* device) override {
        return communication_.SubscribeDevice(&entry, device);
    }
    int32_t UnsubscribeDevice(const DeviceEntry& entry, IObserver* device) override {
        return communication_.UnsubscribeDevice(&entry, device);
    }
    void ForgetDevice(IObserver* device) override { communication_.UnrouteDevice(device); }
    bool Publish(const char* topic, const uint8_t* package, uint32_t package_len) override {
        return communication_.Publish(topic, package, package_len);
    }

private:
    Communication& communication_;
};

// The session's side of a device's links (device_links.h): its entry from the account's device
// list, its subscriptions and its channels' packages (QoS 1), all through Communication.
#pragma once

#include <cstdint>

#include "cloud/communication.h"
#include "device/device_links.h"
#include "tarncloud.h"

class CommunicationLinks final : public DeviceDirectory,
                                 public DeviceSubscriber,
                                 public PackageSender {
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
    void SendPackages(const char* topic, OutboundPackage* packages, size_t count,
                      const UnconfirmedFrames& unconfirmed,
                      std::unique_lock<std::mutex>& order) override {
        communication_.SendPackages(topic, packages, count, unconfirmed, order);
    }

private:
    Communication& communication_;
};

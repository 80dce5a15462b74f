// What a device and its channels reach the session through, handed to their constructors: the
// device's topics subscribed and unsubscribed, the channels' packages published. The library's
// go to Communication (CommunicationLinks); tests hand in recorders of their own.
#pragma once

#include <cstdint>

#include "cloud/communication.h"
#include "cloud/observer.h"
#include "datapath/outbound.h"
#include "tarncloud.h"

class DeviceSubscriber {
public:
    // As Communication's SubscribeDevice and UnsubscribeDevice: 0 on success, the messages of
    // the entry's raw topic to device alone.
    virtual int32_t SubscribeDevice(const DeviceEntry& entry, IObserver* device) = 0;
    virtual int32_t UnsubscribeDevice(const DeviceEntry& entry, IObserver* device) = 0;

protected:
    ~DeviceSubscriber() = default;
};

// The session's own: subscriptions and packages (QoS 1) through Communication.
class CommunicationLinks final : public DeviceSubscriber, public datapath::PackagePublisher {
public:
    explicit CommunicationLinks(Communication& communication) : communication_(communication) {}

    int32_t SubscribeDevice(const DeviceEntry& entry, IObserver* device) override {
        return communication_.SubscribeDevice(&entry, device);
    }
    int32_t UnsubscribeDevice(const DeviceEntry& entry, IObserver* device) override {
        return communication_.UnsubscribeDevice(&entry, device);
    }
    bool Publish(const char* topic, const uint8_t* package, uint32_t package_len) override {
        return communication_.Publish(topic, package, package_len);
    }

private:
    Communication& communication_;
};

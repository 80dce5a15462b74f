// What a device and its channels reach the session through, handed to their constructors: the
// account's entry of the device, the device's topics subscribed and unsubscribed, the channels'
// packages published (datapath::PackagePublisher). The library's go to Communication
// (CommunicationLinks in session_links.h); tests hand in recorders of their own.
#pragma once

#include <cstdint>

#include "cloud/observer.h"
#include "tarncloud.h"

class DeviceDirectory {
public:
    // Copies the account's entry whose index equals device_index into *out; false when the
    // account lists no such device.
    virtual bool CopyDeviceEntry(uint32_t device_index, DeviceEntry* out) const = 0;

protected:
    ~DeviceDirectory() = default;
};

class DeviceSubscriber {
public:
    // 0 when the entry's seven topics are subscribed (or unsubscribed), 1 on failure. Every
    // message on them goes to device alone, from the moment the first SUBSCRIBE goes out until
    // UnsubscribeDevice with the same device returns, whatever the outcome of either.
    virtual int32_t SubscribeDevice(const DeviceEntry& entry, IObserver* device) = 0;
    virtual int32_t UnsubscribeDevice(const DeviceEntry& entry, IObserver* device) = 0;
    // Nothing reaches device from the moment this returns; nothing is sent to the broker (a
    // device dropped without a close, at unload).
    virtual void ForgetDevice(IObserver* device) = 0;

protected:
    ~DeviceSubscriber() = default;
};

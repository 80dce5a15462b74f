// What a device and its channels reach the session through, handed to their constructors: the
// account's entry of the device, the device's topics subscribed and unsubscribed, the channels'
// packages sent. The library's go to Communication (CommunicationLinks in session_links.h);
// tests hand in recorders of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cloud/observer.h"
#include "cloud/outbound_package.h"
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
    // Nothing reaches device from the moment this returns; nothing is awaited (an UNSUBSCRIBE
    // may go out for its topics): a device dropped without a close, at unload.
    virtual void ForgetDevice(IObserver* device) = 0;

protected:
    ~DeviceSubscriber() = default;
};

class PackageSender {
public:
    // Sends the packages on topic in their order, within the session's window of publishes in
    // flight, and fills in each outcome. order, held by the caller, keeps its packages in line
    // with the channel's other transmits: it is released as soon as they are in line to go out,
    // not while their acknowledgements are awaited. Returns once every package is confirmed or
    // not (queued transmits: once they are in line, kAccepted), adding to unconfirmed the frames
    // of every package that went out unconfirmed.
    virtual void SendPackages(const char* topic, OutboundPackage* packages, size_t count,
                              const UnconfirmedFrames& unconfirmed,
                              std::unique_lock<std::mutex>& order) = 0;

protected:
    ~PackageSender() = default;
};

// The MQTT topics of one gateway, formed from its device entry's owner, device type and device
// id (in that order), each field read up to its width, terminated or not:
//   "/d2s/<owner>/<devtype>/<devid>/<kind>"   what the gateway sends, one topic per kind below;
//                                             the seven are subscribed while the device is open
//   "/s2d/d/<owner>/<devtype>/<devid>/raw"    the raw packages of the frames the host transmits
// Example: owner "demo", device type "can-common", device id "TG2C0001" give
// "/d2s/demo/can-common/TG2C0001/online" ... "/d2s/demo/can-common/TG2C0001/error" and
// "/s2d/d/demo/can-common/TG2C0001/raw".
#pragma once

#include <cstddef>

#include "tarncloud.h"

enum class DeviceTopic {
    // Device to server, in the order they are subscribed.
    kOnline,
    kOffline,
    kStatus,
    kData,
    kRaw,  // the one whose messages a device takes for itself
    kWarning,
    kError,
    // Server to device.
    kToDevice,
};
constexpr size_t kSubscribedTopics =
    static_cast<size_t>(DeviceTopic::kToDevice);  // kOnline to kError

// Holds every topic of any entry, its three fields at their full width: a topic is never cut
// (a cut one would name another gateway).
constexpr size_t kDeviceTopicBuffer = 256;

// The topic of entry into out, terminated; returns its length.
size_t FormatDeviceTopic(const DeviceEntry& entry, DeviceTopic topic,
                         char (&out)[kDeviceTopicBuffer]);

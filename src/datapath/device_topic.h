// The raw topics of one gateway, formed from its device entry's owner, device type and
// device id (in that order). Entry fields are read up to their width, terminated or not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarncloud.h"

namespace datapath {

// Large enough for three full 64-byte fields, so a topic is never cut short (a cut topic
// would name another gateway).
constexpr size_t kTopicBufferSize = 256;

// "/d2s/<owner>/<devtype>/<devid>/raw" into out; its length, or 0 if it does not fit.
size_t FormatInboundRawTopic(const DeviceEntry& entry, char* out, size_t out_size);

// "/s2d/d/<owner>/<devtype>/<devid>/raw" into out; its length, or 0 if it does not fit.
size_t FormatOutboundRawTopic(const DeviceEntry& entry, char* out, size_t out_size);

// True when topic (topic_len bytes, not necessarily terminated) is exactly the gateway's
// device-to-server raw topic.
bool IsInboundRawTopic(const DeviceEntry& entry, const char* topic, uint32_t topic_len);

}  // namespace datapath

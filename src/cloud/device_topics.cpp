/*
 * Builds the topic text for one device entry: a lead for the direction, the owner, devtype and
 * devid fields, and a kind looked up by the DeviceTopic value.
 */
#include "cloud/device_topics.h"

#include <cstdio>
#include <cstring>

namespace {

// In DeviceTopic's order.
const char* const kKinds[] = {"online", "offline", "status", "data",
                              "raw",    "warning", "error",  "raw"};
// The enum value indexes kKinds directly, so kToDevice must stay the last one; its "raw" differs
// from the earlier "raw" only by the lead.
static_assert(sizeof kKinds / sizeof kKinds[0] == static_cast<size_t>(DeviceTopic::kToDevice) + 1,
              "one kind per topic");

// At most: the longer lead, the three fields at their width with their separators, the longest
// kind.
constexpr size_t kLongestTopic = (sizeof "/s2d/d" - 1) + 3 + sizeof DeviceEntry::owner +
                                 sizeof DeviceEntry::devtype + sizeof DeviceEntry::devid +
                                 (sizeof "/warning" - 1);
// Strictly less, which leaves room for the terminating zero.
static_assert(kLongestTopic < kDeviceTopicBuffer, "every topic fits whole");

// A field that fills its width has no terminating zero, and the precision of %.*s takes an int.
int FieldLength(const char* field, size_t width) { return static_cast<int>(strnlen(field, width)); }

}  // namespace

size_t FormatDeviceTopic(const DeviceEntry& entry, DeviceTopic topic,
                         char (&out)[kDeviceTopicBuffer]) {
    const char* lead = topic == DeviceTopic::kToDevice ? "/s2d/d" : "/d2s";
    int written = std::snprintf(out, sizeof out, "%s/%.*s/%.*s/%.*s/%s", lead,
                                FieldLength(entry.owner, sizeof entry.owner), entry.owner,
                                FieldLength(entry.devtype, sizeof entry.devtype), entry.devtype,
                                FieldLength(entry.devid, sizeof entry.devid), entry.devid,
                                kKinds[static_cast<size_t>(topic)]);
    // Nothing is cut, so snprintf's count is the length in out; an error gives 0.
    return written > 0 ? static_cast<size_t>(written) : 0;
}

/*
 * Formats a gateway's two raw topics and tests a received topic against the inbound one. Both
 * public formatters share FormatRawTopic and differ only in the leading text. IsInboundRawTopic
 * formats the expected topic afresh and compares bytes, so formatting and matching cannot drift
 * apart.
 */
#include "datapath/device_topic.h"

#include <cstdio>
#include <cstring>

namespace datapath {
namespace {

// Stops at width when a field has no terminator; %.*s takes its precision as an int, hence the
// cast.
int FieldLength(const char* field, size_t width) { return static_cast<int>(strnlen(field, width)); }

// "<lead>/<owner>/<devtype>/<devid>/raw"; its length, or 0 if it does not fit.
size_t FormatRawTopic(const char* lead, const DeviceEntry& entry, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return 0;
    }
    int written = std::snprintf(out, out_size, "%s/%.*s/%.*s/%.*s/raw", lead,
                                FieldLength(entry.owner, sizeof entry.owner), entry.owner,
                                FieldLength(entry.devtype, sizeof entry.devtype), entry.devtype,
                                FieldLength(entry.devid, sizeof entry.devid), entry.devid);
    // snprintf returns the length it needed, without the terminator: 256 characters in a 256-byte
    // buffer have lost the last one, so equality fails too.
    if (written < 0 || static_cast<size_t>(written) >= out_size) {
        return 0;
    }
    return static_cast<size_t>(written);
}

}  // namespace

size_t FormatInboundRawTopic(const DeviceEntry& entry, char* out, size_t out_size) {
    return FormatRawTopic("/d2s", entry, out, out_size);
}

size_t FormatOutboundRawTopic(const DeviceEntry& entry, char* out, size_t out_size) {
    return FormatRawTopic("/s2d/d", entry, out, out_size);
}

bool IsInboundRawTopic(const DeviceEntry& entry, const char* topic, uint32_t topic_len) {
    char expected[kTopicBufferSize];
    size_t expected_len = FormatInboundRawTopic(entry, expected, sizeof expected);
    // Length first: the received topic is not terminated and may be of any length.
    return topic != nullptr && expected_len != 0 && topic_len == expected_len &&
           std::memcmp(topic, expected, expected_len) == 0;
}

}  // namespace datapath

/*
 * Checks the topic texts FormatDeviceTopic builds from a DeviceEntry, and the length it returns,
 * which leaves out the terminator, for ordinary short fields and for fields filled to their full
 * width.
 */
#include "cloud/device_topics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(DeviceTopics, EveryTopicOfAnEntryInItsShape) {
    DeviceEntry entry{};
    std::strcpy(entry.owner, "demo");
    std::strcpy(entry.devtype, "can-common");
    std::strcpy(entry.devid, "TG2C0001");
    const char* const expected[] = {
        "/d2s/demo/can-common/TG2C0001/online", "/d2s/demo/can-common/TG2C0001/offline",
        "/d2s/demo/can-common/TG2C0001/status", "/d2s/demo/can-common/TG2C0001/data",
        "/d2s/demo/can-common/TG2C0001/raw",    "/d2s/demo/can-common/TG2C0001/warning",
        "/d2s/demo/can-common/TG2C0001/error",  "/s2d/d/demo/can-common/TG2C0001/raw",
    };
    // The cast needs the enumerators to run from 0 up to kToDevice without gaps, in the order of
    // the table above: index 7 is kToDevice and must give the /s2d/d/ line.
    for (size_t index = 0; index <= static_cast<size_t>(DeviceTopic::kToDevice); ++index) {
        char topic[kDeviceTopicBuffer];
        size_t length = FormatDeviceTopic(entry, static_cast<DeviceTopic>(index), topic);
        EXPECT_EQ(std::string(topic), expected[index]);
        EXPECT_EQ(length, std::strlen(expected[index]));
    }
}

// Fields that fill their width carry no terminator: each is read up to its width, and the
// longest topic comes out whole.
TEST(DeviceTopics, FullWidthFieldsGiveWholeTopics) {
    DeviceEntry entry;
    // Leaves no zero byte anywhere in the entry that could end a field by luck.
    std::memset(&entry, 'x', sizeof entry);
    std::memset(entry.owner, 'o', sizeof entry.owner);
    std::memset(entry.devtype, 't', sizeof entry.devtype);
    std::memset(entry.devid, 'i', sizeof entry.devid);
    const std::string fields =
        std::string(64, 'o') + "/" + std::string(64, 't') + "/" + std::string(64, 'i');
    char topic[kDeviceTopicBuffer];
    // 5 for "/d2s/", 194 for three fields of 64 and two slashes, 8 for "/warning": 207.
    EXPECT_EQ(FormatDeviceTopic(entry, DeviceTopic::kWarning, topic), 5 + 194 + 8u);
    EXPECT_EQ(std::string(topic), "/d2s/" + fields + "/warning");
    EXPECT_EQ(FormatDeviceTopic(entry, DeviceTopic::kToDevice, topic), 7 + 194 + 4u);
    EXPECT_EQ(std::string(topic), "/s2d/d/" + fields + "/raw");
}

}  // namespace

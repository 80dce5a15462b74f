// The REST account on its own, without a session or topics: what it hands the credential request
// from the account's record.
#include "cloud/rest_account.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cloud/mqtt_info.h"
#include "cloud/settings.h"

namespace {

// The request lists the account's devices in entry order, each field read within its width
// (a field that fills its width has no terminator), never more than the record's limit.
TEST(RestAccountTest, TheCredentialRequestListsTheDevicesOfTheRecord) {
    ConfigSettings config;
    RestAccount account(config);
    UserData* record = account.GetUserData();
    record->device_count = TARN_MAX_DEVICES + 5;  // a count beyond the table is not followed
    for (uint32_t i = 0; i < TARN_MAX_DEVICES; ++i) {
        std::snprintf(record->devices[i].devid, sizeof record->devices[i].devid, "D%u", i);
        std::strcpy(record->devices[i].devtype, "can-common");
    }
    std::memset(record->devices[1].devid, 'x', sizeof record->devices[1].devid);
    MqttInfo info;
    account.FillCredentialRequest(&info);
    ASSERT_EQ(info.device_count, static_cast<int32_t>(TARN_MAX_DEVICES));
    ASSERT_EQ(info.devids.size(), TARN_MAX_DEVICES);
    EXPECT_EQ(info.devids[0], "D0");
    EXPECT_EQ(info.devids[1], std::string(sizeof record->devices[1].devid, 'x'));
    EXPECT_EQ(info.devtypes[99], "can-common");
    EXPECT_EQ(account.DeviceCount(), TARN_MAX_DEVICES + 5);
    DeviceEntry entry{};
    EXPECT_FALSE(account.CopyDeviceEntry(TARN_MAX_DEVICES + 1, &entry));
}

}  // namespace

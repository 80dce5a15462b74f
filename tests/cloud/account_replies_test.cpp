/*
 * Checks how JSON replies end up in the fixed-size records of an account: a device list, a merge
 * of a fresh list into a stored one, and a login result. Reply text goes through ParseJsonText
 * first, and the resulting Json::Value is handed to ParseDevicesQueryResult or ParseLoginResult.
 * The device list tests write into one zeroed UserData per test, while the merge test fills two
 * records by hand. Several expectations look at bytes that have to stay zero, so a record must be
 * cleared before anything is parsed into it.
 */
#include "cloud/account_replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/json_text.h"

namespace {

// EXPECT_TRUE records a failed parse without stopping the test, and the caller goes on with
// whatever root holds. ASSERT_TRUE cannot be used here because it needs a function returning void.
Json::Value Parse(const std::string& text) {
    Json::Value root;
    EXPECT_TRUE(ParseJsonText(text.data(), text.size(), &root)) << text;
    return root;
}

// gtest builds a new fixture for every TEST_F, so no list carries over between tests. Within one
// test, repeated ParseList calls write the same record, which is how a later reply can be seen to
// clear an earlier list.
class DevicesQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = std::make_unique<UserData>();
        // Clears padding bytes too, which count when whole entries are compared with memcmp. This
        // is valid only while UserData stays trivially copyable.
        std::memset(record_.get(), 0, sizeof *record_);
        // Name and version serve as markers: the first device test checks that reading a list
        // leaves both unchanged.
        std::strcpy(record_->name, "alice");
        std::strcpy(record_->version, TARN_LIBRARY_VERSION);
    }
    // True means the reply held a usable "data" array. Devices skipped inside that array do not
    // turn the result to false.
    bool ParseList(const std::string& text) {
        return ParseDevicesQueryResult(Parse(text), record_.get());
    }
    const DeviceEntry& Entry(int i) const { return record_->devices[i]; }

    std::unique_ptr<UserData> record_;
};

// B2 has "enable" 0 and is dropped without using up a slot, so C3, third in the reply, lands in
// slot 1 with index 1. A1 has no "enable" at all, which counts as enabled.
TEST_F(DevicesQueryTest, SkipsDisabledDevicesAndIndexesTheRestInOrder) {
    ASSERT_TRUE(ParseList(R"({"data":[
        {"devtype":"gw","devid":"A1","devname":"first","owner":"bob","model":"M1","FwVer":"1.2",
         "HwVer":"3.4","Serial":"S1","status":0,"CfgInfo":{"CAN":[1],"IotEn":{"CAN0":1}}},
        {"devtype":"gw","devid":"B2","model":"M2","enable":0},
        {"devtype":"gw","devid":"C3","status":1,"enable":1,"CfgInfo":{"CAN":[],"IotEn":{}}}]})"));
    EXPECT_EQ(record_->device_count, 2u);
    EXPECT_EQ(Entry(0).index, 0u);
    EXPECT_STREQ(Entry(0).devid, "A1");
    EXPECT_STREQ(Entry(0).devname, "first");
    EXPECT_STREQ(Entry(0).owner, "bob");
    EXPECT_STREQ(Entry(0).model, "M1");
    EXPECT_STREQ(Entry(0).FwVer, "1.2");
    EXPECT_STREQ(Entry(0).HwVer, "3.4");
    EXPECT_STREQ(Entry(0).Serial, "S1");
    EXPECT_EQ(Entry(1).index, 1u);
    EXPECT_STREQ(Entry(1).devid, "C3");
    EXPECT_EQ(Entry(1).status, 1);
    // The account's own fields are not the device list's.
    EXPECT_STREQ(record_->name, "alice");
    EXPECT_STREQ(record_->version, TARN_LIBRARY_VERSION);
    // Slot 2 lies just behind the two kept devices and must hold no trace of the dropped one.
    DeviceEntry zero{};
    EXPECT_EQ(std::memcmp(&Entry(2), &zero, sizeof zero), 0);
}

// For "can-common" the channel count is the number of "CANInfo" members and the four flags are
// copied from each member, while GpsEnable comes from the device object itself.
TEST_F(DevicesQueryTest, CanCommonChannelsComeFromCanInfo) {
    ASSERT_TRUE(ParseList(R"({"data":[{"devtype":"can-common","devid":"X","GpsEnable":1,
        "CANInfo":{"CAN0":{"Enable":1,"Type":2,"IsUpload":1,"IsDowload":0},
                   "CAN1":{"Enable":0,"Type":1,"IsUpload":0,"IsDowload":1}}}]})"));
    const DeviceEntry& entry = Entry(0);
    EXPECT_EQ(entry.can_count, 2);
    EXPECT_EQ(entry.GpsEnable, 1);
    EXPECT_EQ(entry.channels[0].Enable, 1);
    EXPECT_EQ(entry.channels[0].Type, 2);
    EXPECT_EQ(entry.channels[0].IsUpload, 1);
    EXPECT_EQ(entry.channels[0].IsDowload, 0);
    EXPECT_EQ(entry.channels[1].Enable, 0);
    EXPECT_EQ(entry.channels[1].Type, 1);
    EXPECT_EQ(entry.channels[1].IsUpload, 0);
    EXPECT_EQ(entry.channels[1].IsDowload, 1);
    // Channels 2 to 15 were not in the reply, so their flag bytes stay zero.
    for (int n = 2; n < 16; ++n) {
        EXPECT_EQ(std::memcmp(&entry.channels[n], "\0\0\0\0", 4), 0) << n;
    }
}

// For "gw" the count is the length of the "CAN" array, whose elements may be empty objects: three
// of them give 3. The upload flags are looked up by name in "IotEn".
TEST_F(DevicesQueryTest, OtherTypesTakeUploadFromIotEnAndAlwaysDownload) {
    ASSERT_TRUE(ParseList(R"({"data":[{"devtype":"gw","devid":"Y","GpsEnable":0,
        "CfgInfo":{"CAN":[{},{},{}],"IotEn":{"CAN0":1,"CAN1":0,"CAN2":1,"GPS":1}}}]})"));
    const DeviceEntry& entry = Entry(0);
    EXPECT_EQ(entry.can_count, 3);
    // The device's own "GpsEnable" is 0 here, so the 1 can only come from "GPS" in "IotEn".
    EXPECT_EQ(entry.GpsEnable, 1);
    const uint8_t uploads[] = {1, 0, 1};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(entry.channels[n].IsUpload, uploads[n]) << n;
        EXPECT_EQ(entry.channels[n].IsDowload, 1) << n;
        // Enable and Type have no source in this form of the reply and stay zero.
        EXPECT_EQ(entry.channels[n].Enable, 0) << n;
        EXPECT_EQ(entry.channels[n].Type, 0) << n;
    }
    // The download flag is set for counted channels only; channel 3 is past the count of 3.
    EXPECT_EQ(entry.channels[3].IsDowload, 0);
}

TEST_F(DevicesQueryTest, TwentyCanInfoMembersFillOnlySixteenChannels) {
    // All twenty members carry the same flags, so the result does not depend on the order they are
    // visited in. jsoncpp sorts member names as text, which puts CAN10 before CAN2.
    std::string members;
    for (int n = 0; n < 20; ++n) {
        members += (n ? "," : "") + std::string("\"CAN") + std::to_string(n) +
                   "\":{\"Enable\":1,\"Type\":1,\"IsUpload\":1,\"IsDowload\":1}";
    }
    ASSERT_TRUE(ParseList("{\"data\":[{\"devtype\":\"can-common\",\"devid\":\"Z\",\"CANInfo\":{" +
                          members + "}}]}"));
    // The count is the number reported, not the number stored. Code that loops up to can_count
    // must also stop at 16, or it reads past the channels array.
    EXPECT_EQ(Entry(0).can_count, 20);
    EXPECT_EQ(Entry(0).channels[15].IsDowload, 1);
    // The surplus members are full of ones, so reserved staying zero shows that they were not
    // written here.
    EXPECT_EQ(Entry(0).reserved[0], 0);
    EXPECT_EQ(Entry(0).reserved[1], 0);
}

TEST_F(DevicesQueryTest, MissingChannelNodesKeepTheDeviceWithWhatWasFilled) {
    ASSERT_TRUE(ParseList(R"({"data":[{"devtype":"can-common","devid":"P"},
        {"devtype":"gw","devid":"Q"},
        {"devtype":"gw","devid":"R","CfgInfo":{"IotEn":{"CAN0":1,"GPS":1}}},
        {"devtype":"gw","devid":"S","CfgInfo":{"CAN":[1,2]}}]})"));
    ASSERT_EQ(record_->device_count, 4u);
    EXPECT_STREQ(Entry(0).devid, "P");
    EXPECT_EQ(Entry(0).can_count, 0);
    // R has no "CAN" array, so its count is 0, yet "GPS" is still taken from "IotEn".
    EXPECT_EQ(Entry(2).can_count, 0);
    EXPECT_EQ(Entry(2).GpsEnable, 1);
    // S has two "CAN" elements but no "IotEn": the count is set, while the channels stay unfilled,
    // including the download flag that is otherwise 1 for this type.
    EXPECT_EQ(Entry(3).can_count, 2);
    EXPECT_EQ(Entry(3).channels[0].IsDowload, 0);
}

TEST_F(DevicesQueryTest, TextsFillTheirFieldsWithoutTerminatorWhenFull) {
    std::string devid(64, 'd');
    ASSERT_TRUE(ParseList("{\"data\":[{\"devtype\":\"gw\",\"devid\":\"" + devid + "x" +
                          "\",\"devname\":\"N\",\"CfgInfo\":{}}]}"));
    // The reply gives 65 characters and the field keeps 64 with no room for a terminator, so the
    // length is passed explicitly. Reading devid as a C string would run on into the bytes behind
    // it.
    EXPECT_EQ(std::string(Entry(0).devid, 64), devid);
    EXPECT_STREQ(Entry(0).devname, "N");  // right behind the full devid
}

TEST_F(DevicesQueryTest, StopsAtOneHundredDevices) {
    std::string list = "{\"data\":[";
    for (int i = 0; i < 105; ++i) {
        list += (i ? "," : "") + std::string("{\"devtype\":\"gw\",\"devid\":\"D") +
                std::to_string(i) + "\",\"CfgInfo\":{}}";
    }
    // Surplus devices are dropped without failing the reply: of D0 to D104 the first hundred are
    // kept, ending with D99 at index 99.
    ASSERT_TRUE(ParseList(list + "]}"));
    EXPECT_EQ(record_->device_count, 100u);
    EXPECT_STREQ(Entry(99).devid, "D99");
    EXPECT_EQ(Entry(99).index, 99u);
}

TEST_F(DevicesQueryTest, ReplyWithoutDataEmptiesTheList) {
    ASSERT_TRUE(ParseList(R"({"data":[{"devtype":"gw","devid":"A","CfgInfo":{}}]})"));
    ASSERT_EQ(record_->device_count, 1u);
    EXPECT_FALSE(ParseList(R"({"result":false,"message":"token expired"})"));
    EXPECT_EQ(record_->device_count, 0u);
    // Resetting the count is not enough; the text of the old entry has to be gone as well.
    EXPECT_EQ(Entry(0).devid[0], 0);
    EXPECT_FALSE(ParseList("null"));
    EXPECT_FALSE(ParseList(R"({"data":null})"));
}

// Values of an unexpected type make jsoncpp throw; the device holding one is skipped and the
// rest of the list stays usable, a reply of the wrong shape is refused; nothing ends the process.
TEST_F(DevicesQueryTest, UnexpectedValueTypesSkipTheDeviceOrRefuseTheReply) {
    ASSERT_TRUE(ParseList(R"({"data":[
        {"devtype":"gw","devid":{"nested":1},"CfgInfo":{}},
        {"devtype":"gw","devid":"BAD2","status":"offline","CfgInfo":{}},
        {"devtype":"can-common","devid":"BAD3","CANInfo":[1,2]},
        {"devtype":"gw","devid":"BAD4","CfgInfo":{"CAN":[1],"IotEn":{"CAN0":[1]}}},
        {"devtype":"gw","devid":"BAD5","enable":"no"},
        {"devtype":"gw","devid":"OK2","status":1.0,"CfgInfo":{"CAN":[1],"IotEn":{"CAN0":true}}},
        "not an object",
        {"devtype":"gw","devid":"OK3","CfgInfo":{}}]})"));
    // A skipped device gives its slot to the next one: OK2, sixth in the reply, gets slot 0, and
    // OK3, eighth, gets slot 1.
    ASSERT_EQ(record_->device_count, 2u);
    EXPECT_STREQ(Entry(0).devid, "OK2");
    EXPECT_EQ(Entry(0).index, 0u);
    // Values that convert without loss are accepted: status 1.0 reads as 1, and the "CAN0" value
    // true below reads as upload 1.
    EXPECT_EQ(Entry(0).status, 1);
    EXPECT_EQ(Entry(0).channels[0].IsUpload, 1);
    EXPECT_STREQ(Entry(1).devid, "OK3");
    EXPECT_EQ(Entry(1).index, 1u);
    DeviceEntry zero{};
    EXPECT_EQ(std::memcmp(&Entry(2), &zero, sizeof zero), 0);

    EXPECT_FALSE(ParseList(R"([1,2,3])"));
    EXPECT_FALSE(ParseList(R"("text")"));
    EXPECT_FALSE(ParseList(R"({"data":{"devid":"A"}})"));
    EXPECT_FALSE(ParseList(R"({"data":"A"})"));
    // The two devices read at the start of this test are gone, so a refused reply does not leave
    // the previous list in place.
    EXPECT_EQ(record_->device_count, 0u);
}

// Entries are matched by devid, not by position: B sits in slot 1 of the stored record and in slot
// 0 of the fresh one.
TEST(MergeDeviceStatusTest, RefreshesStatusAndChannelsOfKnownDevicesOnly) {
    auto stored = std::make_unique<UserData>();
    auto fresh = std::make_unique<UserData>();
    std::memset(stored.get(), 0, sizeof *stored);
    std::memset(fresh.get(), 0, sizeof *fresh);
    stored->device_count = 2;
    std::strcpy(stored->devices[0].devid, "A");
    std::strcpy(stored->devices[0].devname, "old name");
    std::strcpy(stored->devices[1].devid, "B");
    stored->devices[1].status = 0;

    fresh->device_count = 2;
    std::strcpy(fresh->devices[0].devid, "B");
    std::strcpy(fresh->devices[0].devname, "new name");
    fresh->devices[0].status = 1;
    fresh->devices[0].GpsEnable = 1;
    fresh->devices[0].can_count = 2;
    fresh->devices[0].channels[1].IsDowload = 1;
    std::strcpy(fresh->devices[1].devid, "C");
    fresh->devices[1].status = 7;

    MergeDeviceStatus(*fresh, stored.get());
    EXPECT_EQ(stored->device_count, 2u);
    EXPECT_EQ(stored->devices[1].status, 1);
    EXPECT_EQ(stored->devices[1].GpsEnable, 1);
    EXPECT_EQ(stored->devices[1].can_count, 2);
    EXPECT_EQ(stored->devices[1].channels[1].IsDowload, 1);
    // Names are not merged: the stored B keeps its empty devname although the fresh entry has one.
    EXPECT_STREQ(stored->devices[1].devname, "");
    EXPECT_STREQ(stored->devices[0].devname, "old name");
    // A is absent from the fresh list and keeps its values; absence does not remove it or mark it.
    EXPECT_EQ(stored->devices[0].status, 0);
    // C is known only to the fresh list and is not appended, so the slot behind the stored devices
    // stays empty.
    EXPECT_EQ(stored->devices[2].devid[0], 0);
}

// Drops the parser's return value; the callers judge the outcome by the fields of the reply alone.
LoginReply ReadLogin(const std::string& reply) {
    LoginReply login;
    ParseLoginResult(Parse(reply), &login);
    return login;
}

TEST(LoginResultTest, DifferentOwnerJoinsTheAccountName) {
    LoginReply login;
    EXPECT_TRUE(ParseLoginResult(
        Parse(
            R"({"result":true,"jwt":"T0K","data":{"username":"ann","owner":"acme","mobile":"555"}})"),
        &login));
    EXPECT_TRUE(login.accepted);
    EXPECT_TRUE(login.token_read);
    EXPECT_EQ(login.token, "T0K");
    EXPECT_EQ(login.owner, "acme");
    EXPECT_STREQ(login.name, "ann@acme");
    EXPECT_STREQ(login.mobile, "555");
    EXPECT_EQ(login.unusable, nullptr);
}

TEST(LoginResultTest, SameOrEmptyOwnerKeepsTheUserName) {
    // The owners are raw JSON, quotes included, so the last one is a JSON null and not a text. In
    // all three cases the user name also becomes the owner.
    for (const char* owner : {"\"ann\"", "\"\"", "null"}) {
        std::string reply = std::string(R"({"result":true,"jwt":"t","data":{"username":"ann",)") +
                            "\"owner\":" + owner + "}}";
        LoginReply login = ReadLogin(reply);
        EXPECT_TRUE(login.accepted) << reply;
        EXPECT_EQ(login.owner, "ann");
        EXPECT_STREQ(login.name, "ann");
    }
}

TEST(LoginResultTest, JoinedNameIsCutAtSixtyThreeCharacters) {
    std::string user(40, 'u');
    std::string owner(40, 'o');
    LoginReply login = ReadLogin("{\"result\":true,\"data\":{\"username\":\"" + user +
                                 "\",\"owner\":\"" + owner + "\"}}");
    ASSERT_TRUE(login.accepted);
    // The joined text is 40 + 1 + 40 = 81 characters long; the cut at 63 leaves the user name, the
    // "@" and 22 characters of the owner.
    EXPECT_EQ(std::string(login.name), (user + "@" + owner).substr(0, 63));
}

// A refusal is the service's ("result" false: nothing lacks); every other reply that does not
// serve names what it lacks.
TEST(LoginResultTest, RefusedOrUnusableRepliesLeaveTheLoginRefused) {
    struct Case {
        const char* reply;
        const char* lacks;  // null: the service refused
    } cases[] = {
        {"null", "no JSON value"},
        {R"({"result":1,"jwt":"t","data":{"username":"ann"}})", "no boolean \"result\""},
        {R"({"result":"true","data":{"username":"ann"}})", "no boolean \"result\""},
        {R"({"result":false,"data":{"username":"ann"}})", nullptr},
        {R"({"result":true,"jwt":"t"})", "no \"data\""},
        {R"({"result":true,"jwt":{"a":1},"data":{"username":"ann"}})",
         "a member of an unexpected type"},
        {R"({"result":true,"data":{"username":["ann"]}})", "a member of an unexpected type"},
        {R"({"result":true,"data":"ann"})", "a member of an unexpected type"},
        {R"([true])", "a member of an unexpected type"},
    };
    // The "result" rows with 1 and "true" show that no conversion to boolean takes place: such a
    // reply counts as unusable, not as accepted or refused.
    for (const Case& c : cases) {
        LoginReply login = ReadLogin(c.reply);
        EXPECT_FALSE(login.accepted) << c.reply;
        // The name stays empty even where the reply holds a readable "username", so it cannot be
        // mistaken for that of an accepted login.
        EXPECT_STREQ(login.name, "") << c.reply;
        if (c.lacks == nullptr) {
            EXPECT_EQ(login.unusable, nullptr) << c.reply;
        } else {
            EXPECT_STREQ(login.unusable, c.lacks) << c.reply;
        }
    }
}

// The session takes the token of every reply that carries one; one of the wrong type is none.
TEST(LoginResultTest, TokenIsReadEvenWhenDataIsMissing) {
    LoginReply login = ReadLogin(R"({"result":true,"jwt":"J"})");
    EXPECT_TRUE(login.token_read);
    EXPECT_EQ(login.token, "J");
    // An unreadable "jwt" leaves token_read false, whereas a missing one, as in the next check,
    // counts as read with an empty token. The session keeps its last token in the first case and
    // replaces it in the second.
    EXPECT_FALSE(ReadLogin(R"({"result":true,"jwt":[1]})").token_read);
    EXPECT_TRUE(ReadLogin(R"({"result":false})").token_read) << "no jwt: the token is emptied";
}

}  // namespace

// The REST service's replies read into records: the login reply into a LoginReply, the device
// list into the user-data record, and the refresh of the stored entries.
#pragma once

#include <json/json.h>

#include <string>

#include "cloud/json_text.h"
#include "tarncloud.h"

// What a login reply gives the session.
struct LoginReply {
    bool token_read = false;  // "jwt" was read (a refused login carries one too) into token
    std::string token;
    bool accepted = false;  // "result" true with "data": the three names below are filled
    std::string owner;      // "owner", or the user name when the owner is empty or the same
    char name[sizeof(UserData::name)] = {};  // "user@owner" when they differ, else "user"; cut
    char mobile[sizeof(UserData::mobile)] = {};
    // Why a reply that is not accepted does not serve ("no \"data\""); null when the service
    // refused the login ("result" false) or accepted it.
    const char* unusable = nullptr;

    // The token goes with the record.
    ~LoginReply() { WipeText(&token); }
};

// Reads a parsed login reply into *reply (which starts empty). True when the login is accepted.
// A member of an unexpected JSON type makes jsoncpp throw; the throw is caught here, and the
// reply counts as unusable ("a member of an unexpected type"), with an error line. Also with an
// error line: a null root ("no JSON value") and an accepted result without "data".
// taken_token: the "jwt" string that TakeStringMember took out of the reply's text before it
// was parsed (so that jsoncpp never held the token), read in place of root's blanked one; null:
// "jwt" is read from root.
bool ParseLoginResult(const Json::Value& root, LoginReply* reply,
                      const std::string* taken_token = nullptr);

// Empties the device list of record (device_count 0, all 100 entries zero; name, mobile and
// version stay) and fills it from the "data" array of root in order. Disabled devices
// ("enable": 0) take no entry; at most 100 entries are filled. "can-common" devices take their
// channel bytes from "CANInfo", other types from "CfgInfo" ("CAN" and "IotEn").
//
// A member of an unexpected JSON type (an object where text is read, text where a number is
// read, ...) makes jsoncpp throw; the throw is caught here and never leaves: the device that
// holds the member is skipped with an error line (its entry stays zero and is not counted),
// and a root or "data" of the wrong shape makes the whole reply unusable (false, list empty).
// Returns false when root is null or has no "data", true otherwise.
bool ParseDevicesQueryResult(const Json::Value& root, UserData* record);

// Copies status, GpsEnable, can_count and the channel bytes of every entry of fresh into the
// first entry of into with the same devid. Nothing else changes: names and versions stay,
// devices missing from fresh stay, devices new in fresh are not added.
void MergeDeviceStatus(const UserData& fresh, UserData* into);

// The text of a fixed-width field: at most width characters, up to the first zero.
std::string FieldText(const char* field, size_t width);

// Filling the user-data record from the REST service's device list, and refreshing it.
// The login reply is read by Communication::ParseLoginResult (it sets the session members).
#pragma once

#include <json/json.h>

#include "tarncloud.h"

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

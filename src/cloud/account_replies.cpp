#include "cloud/account_replies.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/json_text.h"
#include "log/logger.h"

namespace {

// Members are read through const references: a non-const operator[] would insert them.
const Json::Value& Member(const Json::Value& object, const char* key) { return object[key]; }

// A missing or null member gives an empty string and a number its text; an object or array throws
// Json::Exception.
std::string TextOf(const Json::Value& object, const char* key) {
    return Member(object, key).asString();
}

// A missing or null member gives 0. Text throws even when it holds digits, so "status": "1" costs
// the device its entry.
int IntOf(const Json::Value& object, const char* key) { return Member(object, key).asInt(); }

// Channels are looked up by name, CAN0 upwards, not by their order in the object; a name that is
// absent leaves zeros in its slot. can_count takes the number of members, while the loop stops at
// TARN_MAX_CHANNELS.
void FillCanCommonChannels(const Json::Value& element, DeviceEntry* entry) {
    if (!element.isMember("CANInfo")) {
        Logger::Instance().Print(Logger::kError, "CANInfo node null error!");
        return;
    }
    const Json::Value& can_info = Member(element, "CANInfo");
    entry->can_count = static_cast<uint8_t>(can_info.size());
    for (unsigned n = 0; n < can_info.size() && n < TARN_MAX_CHANNELS; ++n) {
        char key[16];
        // Sixteen bytes hold "CAN", the ten digits of the largest 32-bit number and the
        // terminator.
        std::snprintf(key, sizeof key, "CAN%u", n);
        const Json::Value& channel = Member(can_info, key);
        entry->channels[n].Enable = static_cast<uint8_t>(IntOf(channel, "Enable"));
        entry->channels[n].IsUpload = static_cast<uint8_t>(IntOf(channel, "IsUpload"));
        entry->channels[n].IsDowload = static_cast<uint8_t>(IntOf(channel, "IsDowload"));
        entry->channels[n].Type = static_cast<uint8_t>(IntOf(channel, "Type"));
    }
}

// The channel count comes from CfgInfo.CAN and the upload flags from CfgInfo.IotEn. This layout
// sets neither Enable nor Type, which stay 0 from the caller's clearing. Without IotEn the count
// is kept, but the flags stay 0 and GpsEnable keeps the value FillEntry read.
void FillConfiguredChannels(const Json::Value& element, DeviceEntry* entry) {
    if (!element.isMember("CfgInfo")) {
        Logger::Instance().Print(Logger::kError, "CfgInfo node null error!");
        return;
    }
    const Json::Value& config = Member(element, "CfgInfo");
    if (config.isMember("CAN")) {
        entry->can_count = static_cast<uint8_t>(Member(config, "CAN").size());
    } else {
        Logger::Instance().Print(Logger::kError, "CfgInfo->CAN node null error!");
    }
    if (!config.isMember("IotEn")) {
        Logger::Instance().Print(Logger::kError, "CfgInfo->IotEn node null error!");
        return;
    }
    const Json::Value& iot_enable = Member(config, "IotEn");
    for (unsigned n = 0; n < entry->can_count && n < TARN_MAX_CHANNELS; ++n) {
        char key[16];
        std::snprintf(key, sizeof key, "CAN%u", n);
        entry->channels[n].IsUpload = static_cast<uint8_t>(IntOf(iot_enable, key));
        entry->channels[n].IsDowload = 1;
    }
    // Replaces the device's top-level GpsEnable; if IotEn has no GPS member the result is 0.
    entry->GpsEnable = static_cast<uint8_t>(IntOf(iot_enable, "GPS"));
}

// position is the element's place in the reply and serves only the log. It can differ from the
// slot: after a disabled first element, the second is logged as Device1 but stored in slot 0.
void FillEntry(const Json::Value& element, unsigned position, DeviceEntry* entry) {
    CopyTextField(entry->devtype, sizeof entry->devtype, TextOf(element, "devtype"));
    CopyTextField(entry->devid, sizeof entry->devid, TextOf(element, "devid"));
    CopyTextField(entry->devname, sizeof entry->devname, TextOf(element, "devname"));
    CopyTextField(entry->owner, sizeof entry->owner, TextOf(element, "owner"));
    CopyTextField(entry->model, sizeof entry->model, TextOf(element, "model"));
    CopyTextField(entry->FwVer, sizeof entry->FwVer, TextOf(element, "FwVer"));
    CopyTextField(entry->HwVer, sizeof entry->HwVer, TextOf(element, "HwVer"));
    CopyTextField(entry->Serial, sizeof entry->Serial, TextOf(element, "Serial"));
    entry->status = IntOf(element, "status");
    entry->GpsEnable = static_cast<uint8_t>(IntOf(element, "GpsEnable"));

    Logger::Instance().Print(Logger::kInfo, "Device%u: %s %s %s %s %s.", position,
                             FieldText(entry->devname, sizeof entry->devname).c_str(),
                             FieldText(entry->devtype, sizeof entry->devtype).c_str(),
                             FieldText(entry->model, sizeof entry->model).c_str(),
                             FieldText(entry->devid, sizeof entry->devid).c_str(),
                             entry->status == 0 ? "online" : "offline");

    if (FieldText(entry->devtype, sizeof entry->devtype) == "can-common") {
        FillCanCommonChannels(element, entry);
    } else {
        FillConfiguredChannels(element, entry);
    }
}

}  // namespace

bool ParseLoginResult(const Json::Value& root, LoginReply* reply, const std::string* taken_token) {
    auto lacks = [reply](const char* what) {
        reply->unusable = what;
        return false;
    };
    // The lines keep the name they have always carried: the session's reader of the reply.
    const char* const reader = "Communication::ParseLoginResult";
    if (root.isNull()) {
        Logger::Instance().Print(Logger::kError, "%s root node null error!", reader);
        return lacks("no JSON value");
    }
    // Accepted only once the whole reply has been read, so that an accepted login always comes
    // with its account names.
    try {
        if (taken_token != nullptr) {
            SetSecretText(&reply->token, *taken_token);
        } else {
            reply->token = TextOf(root, "jwt");
        }
        reply->token_read = true;
        const Json::Value& result = Member(root, "result");
        if (!result.isBool()) {
            return lacks("no boolean \"result\"");
        }
        if (!result.asBool()) {
            return false;  // the service said no
        }
        const Json::Value& data = Member(root, "data");
        if (data.isNull()) {
            Logger::Instance().Print(Logger::kError, "%s data node null error!", reader);
            return lacks("no \"data\"");
        }
        std::string user = TextOf(data, "username");
        std::string owner = TextOf(data, "owner");
        std::string mobile = TextOf(data, "mobile");
        if (!owner.empty() && owner != user) {
            std::snprintf(reply->name, sizeof reply->name, "%s@%s", user.c_str(), owner.c_str());
            reply->owner = owner;
        } else {
            CopyTextField(reply->name, sizeof reply->name, user);
            reply->owner = user;
        }
        CopyTextField(reply->mobile, sizeof reply->mobile, mobile);
        reply->accepted = true;
        return true;
    } catch (const Json::Exception&) {
        Logger::Instance().Print(Logger::kError, "%s: unexpected JSON value type!", reader);
        return lacks("a member of an unexpected type");
    }
}

// Handles a field filled to its last byte with no terminator: width 4 holding "abcd" gives "abcd",
// and nothing past the width is read.
std::string FieldText(const char* field, size_t width) {
    size_t length = 0;
    while (length < width && field[length] != '\0') {
        ++length;
    }
    return std::string(field, length);
}

// The table is emptied first, so a false result leaves no devices from an earlier query. True
// means the list could be read, even if it was empty or every element was skipped.
bool ParseDevicesQueryResult(const Json::Value& root, UserData* record) {
    record->device_count = 0;
    std::memset(record->devices, 0, sizeof record->devices);

    if (root.isNull()) {
        Logger::Instance().Print(Logger::kError, "%s root node null error!",
                                 "ParseDevicesQueryResult");
        return false;
    }
    // Must precede the member lookup, which throws on a non-object and here stands outside any try
    // block.
    if (!root.isObject()) {
        Logger::Instance().Print(Logger::kError, "%s: unexpected JSON value type!",
                                 "ParseDevicesQueryResult");
        return false;
    }
    const Json::Value& data = Member(root, "data");
    if (data.isNull()) {
        Logger::Instance().Print(Logger::kError, "%s data node null error!",
                                 "ParseDevicesQueryResult");
        return false;
    }
    if (!data.isArray()) {
        Logger::Instance().Print(Logger::kError, "%s: unexpected JSON value type!",
                                 "ParseDevicesQueryResult");
        return false;
    }

    for (Json::ArrayIndex position = 0; position < data.size(); ++position) {
        // Tested against filled slots, not list positions, so disabled and dropped elements do not
        // use up the limit.
        if (record->device_count >= TARN_MAX_DEVICES) {
            Logger::Instance().Print(Logger::kInfo, "User device count reach limit!");
            break;
        }
        const Json::Value& element = data[position];
        DeviceEntry* entry = &record->devices[record->device_count];
        try {
            // A device without an "enable" member counts as enabled. Skipping happens before the
            // count is raised, so the next element takes this slot.
            if (element.isMember("enable") && IntOf(element, "enable") == 0) {
                Logger::Instance().Print(Logger::kError, "Device %s %s is disabled!",
                                         TextOf(element, "model").c_str(),
                                         TextOf(element, "devid").c_str());
                continue;
            }
            entry->index = record->device_count;
            ++record->device_count;
            FillEntry(element, position, entry);
        } catch (const Json::Exception&) {
            // A value of the wrong type: this device's entry cannot be trusted, so it is
            // dropped and the rest of the list is still used.
            if (record->device_count > 0 && entry == &record->devices[record->device_count - 1]) {
                // Takes back only a slot that was already counted. If filling slot 2 throws, the
                // count is 3 and entry is devices[2], so it returns to 2. If the throw came before
                // the increment, the count is still 2, entry is not devices[1], and nothing is
                // subtracted.
                --record->device_count;
            }
            // The next element reuses this slot, and fields its layout does not set would
            // otherwise keep the dropped device's values.
            std::memset(entry, 0, sizeof *entry);
            Logger::Instance().Print(
                Logger::kError, "Device%u: unexpected JSON value type, device skipped!", position);
        }
    }
    return true;
}

// Updates only devices already in the target. A device found only in the fresh list is not added,
// one missing from it keeps its old state, and names and versions are left alone.
void MergeDeviceStatus(const UserData& fresh, UserData* into) {
    // Both counts are capped before they serve as bounds for the device arrays.
    uint32_t fresh_count =
        fresh.device_count < TARN_MAX_DEVICES ? fresh.device_count : TARN_MAX_DEVICES;
    uint32_t into_count =
        into->device_count < TARN_MAX_DEVICES ? into->device_count : TARN_MAX_DEVICES;
    for (uint32_t i = 0; i < fresh_count; ++i) {
        const DeviceEntry& source = fresh.devices[i];
        for (uint32_t j = 0; j < into_count; ++j) {
            DeviceEntry& target = into->devices[j];
            // The width bounds the comparison for ids that fill the field without a terminator.
            if (std::strncmp(source.devid, target.devid, sizeof target.devid) == 0) {
                target.status = source.status;
                target.GpsEnable = source.GpsEnable;
                target.can_count = source.can_count;
                std::memcpy(target.channels, source.channels, sizeof target.channels);
                // Only the first target with this id is updated; if the fresh list repeats an id,
                // its last entry wins.
                break;
            }
        }
    }
}

// The device-list reply: the JSON text as the REST service sends it, read into a user-data
// record, and merged into a stored list as a refresh does.
//
// Contracts: at most 100 entries, each entry's index its position, nothing written behind the
// last entry nor into the account fields, an unusable reply leaves an empty list; a merge never
// changes how many devices the stored list has, nor their names.
#include <cstring>
#include <memory>

#include "cloud/account_replies.h"
#include "cloud/json_text.h"
#include "fuzz_target.h"
#include "log_text_check.h"

namespace {

void FillAccount(UserData* record) {
    std::memset(record, 0x5A, sizeof *record);  // the parser must overwrite the whole list
    std::strcpy(record->name, "account");
    std::strcpy(record->mobile, "+1");
    std::strcpy(record->version, TARN_LIBRARY_VERSION);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value root;
    if (!ParseJsonText(reinterpret_cast<const char*>(data), size, &root)) {
        return 0;
    }
    std::unique_ptr<UserData> record(new UserData);
    FillAccount(record.get());
    bool usable = ParseDevicesQueryResult(root, record.get());
    fuzz::CheckLogText(std::string(reinterpret_cast<const char*>(data), size));  // the body line
    FUZZ_CHECK(record->device_count <= TARN_MAX_DEVICES);
    FUZZ_CHECK(usable || record->device_count == 0);
    FUZZ_CHECK(std::strcmp(record->name, "account") == 0 && std::strcmp(record->mobile, "+1") == 0);
    for (uint32_t position = 0; position < TARN_MAX_DEVICES; ++position) {
        const DeviceEntry& entry = record->devices[position];
        if (position < record->device_count) {
            FUZZ_CHECK(entry.index == position);
            // The fields the device's log line shows stay within that line.
            for (const char* field : {entry.devname, entry.devtype, entry.model, entry.devid,
                                      entry.owner, entry.Serial}) {
                fuzz::CheckLogText(std::string(field, strnlen(field, sizeof entry.devname)));
            }
        } else {
            static const DeviceEntry zero{};
            FUZZ_CHECK(std::memcmp(&entry, &zero, sizeof zero) == 0);
        }
    }

    // The stored list of a session, refreshed from this reply.
    std::unique_ptr<UserData> stored(new UserData);
    FillAccount(stored.get());
    stored->device_count = 2;
    for (uint32_t position = 0; position < 2; ++position) {
        DeviceEntry& entry = stored->devices[position];
        std::memset(&entry, 0, sizeof entry);
        entry.index = position;
        std::strcpy(entry.devid, position == 0 ? "TG2C0001" : "TG4G0002");
        std::strcpy(entry.devname, "kept");
    }
    MergeDeviceStatus(*record, stored.get());
    FUZZ_CHECK(stored->device_count == 2);
    for (uint32_t position = 0; position < 2; ++position) {
        FUZZ_CHECK(stored->devices[position].index == position);
        FUZZ_CHECK(std::strcmp(stored->devices[position].devname, "kept") == 0);
    }
    return 0;
}

namespace fuzz {

// Device lists in the shapes the service sends (both channel layouts, a disabled device, an
// error reply) and with members of the wrong type.
void WriteSeeds(SeedWriter& out) {
    out.Add("two_gateways", std::string(R"({"result": true, "message": "ok", "data": [
        {"devtype": "can-common", "devid": "TG2C0001", "devname": "Bench gateway", "owner": "demo",
         "model": "TG-200C", "FwVer": "V2.01", "HwVer": "V1.3", "Serial": "TG2C-2026-0001",
         "status": 0, "GpsEnable": 0, "enable": 1,
         "CANInfo": {"CAN0": {"Enable": 1, "IsUpload": 1, "IsDowload": 1, "Type": 1},
                     "CAN1": {"Enable": 1, "IsUpload": 1, "IsDowload": 1, "Type": 2}}},
        {"devtype": "can-gps", "devid": "TG4G0002", "devname": "Truck", "owner": "demo",
         "model": "TG-400G", "status": 1,
         "CfgInfo": {"CAN": [{"baud": 500}, {"baud": 250}], "IotEn": {"CAN0": 1, "CAN1": 0, "GPS": 1}}}]})"));
    out.Add("disabled", std::string(R"({"data":[{"devtype":"gw","devid":"A","enable":0},
        {"devtype":"gw","devid":"B","CfgInfo":{"IotEn":{}}}]})"));
    out.Add("error_reply", std::string(R"({"result": false, "message": "not logged in"})"));
    out.Add("no_data", std::string(R"({"result": true, "message": "ok"})"));
    out.Add("wrong_types", std::string(R"({"data":[{"devtype":["x"],"devid":1,"status":"on",
        "CANInfo":{"CAN0":{"Enable":"yes"}}},{"devtype":"can-common","CANInfo":[1,2]},7,null]})"));
    out.Add("data_object", std::string(R"({"data":{"devtype":"gw"}})"));
    // Names that would forge a log line or reach a terminal as controls.
    out.Add("names_with_controls", std::string("{\"result\": true, \"data\": [{\"devtype\": "
                                               "\"gw\", \"devid\": \"A\\u2028B\", \"devname\": "
                                               "\"x\\n[2030-01-01 00:00:00.000] [ERR] FORGED\", "
                                               "\"model\": \"\\u001b[2K\\u0085\xff\xc3\"}]}"));
}

}  // namespace fuzz

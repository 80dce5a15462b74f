// What the device does with the messages Communication hands it. Until inbound package
// processing is in place, messages are ignored.
#include "device/device.h"

int32_t Device::OnMessage(const MqttMessage*) { return 0; }

bool Device::DealRawPackage(const uint8_t*, uint32_t) { return false; }

bool Device::AddGpsDataFrame(const GpsRecord& record) {
    gps_queue_.Push(std::make_unique<GpsRecord>(record));
    return true;
}

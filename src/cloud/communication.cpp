// Placeholder: construction, settings and the observer list. The REST account service and the
// MQTT session replace the session operations below.
#include "cloud/communication.h"

#include <algorithm>
#include <cstring>

namespace {
// A host a newcomer can serve locally: the cloud emulator listens on loopback.
const char kDefaultServiceHost[] = "localhost";
}  // namespace

Communication::Communication() : rest_host_(kDefaultServiceHost), mqtt_host_(kDefaultServiceHost) {
    std::memset(&user_data_, 0, sizeof user_data_);
    std::strncpy(user_data_.version, TARN_LIBRARY_VERSION, sizeof user_data_.version - 1);
}

Communication::~Communication() { stop_requested_ = 1; }

void Communication::SetServerInfo(const char* rest_host, uint32_t rest_port,
                                  const char* mqtt_host, uint32_t mqtt_port) {
    std::lock_guard<std::mutex> guard(settings_lock_);
    rest_host_ = rest_host != nullptr ? rest_host : "";
    rest_port_ = static_cast<uint16_t>(rest_port & 0xFFFFU);
    mqtt_host_ = mqtt_host != nullptr ? mqtt_host : "";
    mqtt_port_ = static_cast<uint16_t>(mqtt_port & 0xFFFFU);
}

int32_t Communication::ConnectServer(const char*, const char*) { return 2; }
void Communication::DisconnectServer() {}
void Communication::UpdateUserData() {}

bool Communication::CopyDeviceEntry(uint32_t device_index, DeviceEntry* out) const {
    std::lock_guard<std::recursive_mutex> guard(user_data_lock_);
    uint32_t count = std::min<uint32_t>(user_data_.device_count, TARN_MAX_DEVICES);
    for (uint32_t i = 0; i < count; ++i) {
        if (user_data_.devices[i].index == device_index) {
            if (out != nullptr) {
                std::memcpy(out, &user_data_.devices[i], sizeof *out);
            }
            return true;
        }
    }
    return false;
}

int32_t Communication::SubscribeDevice(const DeviceEntry* entry) { return entry != nullptr ? 0 : 1; }
int32_t Communication::UnsubscribeDevice(const DeviceEntry* entry) { return entry != nullptr ? 0 : 1; }

void Communication::AttachObserver(IObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(observer);
    }
}

void Communication::DetachObserver(IObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void Communication::DetachAllObservers() {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    observers_.clear();
}

bool Communication::Publish(const char*, const uint8_t*, uint32_t) { return false; }

void Communication::Notify(const MqttMessage* message) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    for (IObserver* observer : observers_) {
        observer->OnMessage(message);
    }
}

// Construction, destruction, server settings and the guarded user-data record. The REST
// account service, the MQTT session and the topics live in files of their own.
#include "cloud/communication.h"

#include <algorithm>
#include <cstring>

#include "log/logger.h"
#include "log/report.h"
#include "platform/platform.h"

Communication::Communication(ConfigSettings config)
    : config_(std::move(config)), reporter_{config_.diagnostics, nullptr} {
    // The log is created before this object, so it is destroyed after it: the service thread,
    // which this destructor stops, may still write its last lines.
    Logger::Instance();

    std::memset(&user_data_, 0, sizeof user_data_);
    std::strncpy(user_data_.version, TARN_LIBRARY_VERSION, sizeof user_data_.version - 1);

    AllocateMqttClient();
    mqtt_info_.Reset();
}

Communication::~Communication() {
    stop_requested_ = 1;
    if (platform::ProcessExiting()) {
        // The system has already ended every other thread, possibly inside a lock or a
        // client call: nothing may wait for the service thread or touch what it used. The
        // process ends and takes the memory with it.
        if (service_thread_.joinable()) {
            service_thread_.detach();
        }
        (void)mqtt_client_.release();
    } else {
        // The thread uses the client record and the rest of this object: it ends before either
        // goes. It notices the flag within one yield (or one connect attempt).
        StopService();
    }
}

void Communication::SetServerInfo(const char* rest_host, uint32_t rest_port, const char* mqtt_host,
                                  uint32_t mqtt_port) {
    std::lock_guard<std::mutex> guard(settings_lock_);
    server_.rest_host = rest_host != nullptr ? rest_host : "";
    server_.rest_port = static_cast<uint16_t>(rest_port & 0xFFFFU);
    server_.mqtt_host = mqtt_host != nullptr ? mqtt_host : "";
    server_.mqtt_port = static_cast<uint16_t>(mqtt_port & 0xFFFFU);
}

ServerSettings Communication::Settings() const {
    std::lock_guard<std::mutex> guard(settings_lock_);
    return server_;
}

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

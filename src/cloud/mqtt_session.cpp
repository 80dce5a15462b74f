// The MQTT session: connect and disconnect, the credential request, the MQTT connect and the
// service thread that keeps the session alive.
#include <cstring>

#include "cloud/communication.h"
#include "cloud/logger.h"
#include "iot/mqtt_client.h"

void Communication::ClientDeleter::operator()(tarn_iot_mqtt_client* client) const {
    // Releases the transport context an initialisation left behind.
    tarn_iot_mqtt_destroy(client);
    delete client;
}

void Communication::AllocateMqttClient() {
    // About 1 MiB with both packet buffers: on the heap, zero-filled, initialised at connect.
    mqtt_client_.reset(new tarn_iot_mqtt_client());
}

int32_t Communication::ConnectServer(const char*, const char*) { return 2; }

void Communication::DisconnectServer() {}

void Communication::StopService() {
    std::lock_guard<std::mutex> guard(service_thread_lock_);
    stop_requested_ = 1;
    if (service_thread_.joinable()) {
        service_thread_.join();
    }
}

bool Communication::RequestMqttInfo() { return false; }
bool Communication::MqttConnect() { return false; }
bool Communication::MqttDisconnect() { return false; }
void Communication::ServiceLoop() {}

std::string Communication::mqtt_host_from_reply() const { return std::string(); }

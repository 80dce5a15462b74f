// The library's one connection to the cloud service: server settings, the REST session, the
// user-data record, the MQTT client and its service thread, the subscribed topics and the
// observers that messages are handed to.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/observer.h"
#include "tarncloud.h"

struct tarn_iot_mqtt_client;

class Communication {
public:
    Communication();
    ~Communication();
    Communication(const Communication&) = delete;
    Communication& operator=(const Communication&) = delete;

    // ---- settings ----
    // Keeps the low 16 bits of each port; takes effect at the next request.
    void SetServerInfo(const char* rest_host, uint32_t rest_port, const char* mqtt_host,
                       uint32_t mqtt_port);
    const std::string& protocol() const { return protocol_; }

    // ---- session ----
    // 0 connected; 2 login failed; 3 login refused; 4 MQTT credentials or broker failed;
    // 5 the account has no devices.
    int32_t ConnectServer(const char* user_name, const char* password);
    void DisconnectServer();
    // Refreshes the status fields of the stored entries from a new device-list query.
    void UpdateUserData();

    // ---- user data ----
    // The record handed to the host; its address never changes.
    UserData* GetUserData() { return &user_data_; }
    // Copies the entry whose index equals device_index under the user-data lock, so that a
    // concurrent refresh is never seen half-written. False when there is none.
    bool CopyDeviceEntry(uint32_t device_index, DeviceEntry* out) const;

    // ---- topics, observers, publishing ----
    // 0 when all seven device topics are subscribed (or unsubscribed), 1 on failure.
    int32_t SubscribeDevice(const DeviceEntry* entry);
    int32_t UnsubscribeDevice(const DeviceEntry* entry);
    void AttachObserver(IObserver* observer);
    void DetachObserver(IObserver* observer);
    void DetachAllObservers();
    // Publishes at QoS 1; true when published.
    bool Publish(const char* topic, const uint8_t* payload, uint32_t payload_len);
    void Notify(const MqttMessage* message);

private:
    std::vector<IObserver*> observers_;
    mutable std::recursive_mutex observer_lock_;

    mutable std::mutex settings_lock_;  // guards the four server settings
    std::string rest_host_;
    uint16_t rest_port_ = 443;
    std::string mqtt_host_;
    uint16_t mqtt_port_ = 8143;

    std::string token_;
    tarn_iot_mqtt_client* mqtt_client_ = nullptr;

    mutable std::recursive_mutex user_data_lock_;
    UserData user_data_{};

    std::vector<char*> topics_;
    std::recursive_mutex topic_lock_;
    int32_t login_ok_ = 0;
    std::atomic<int32_t> stop_requested_{0};
    std::recursive_mutex mqtt_lock_;
    std::thread service_thread_;
    std::string owner_;
    std::string user_name_;
    std::string password_;
    std::string protocol_ = "https";
};

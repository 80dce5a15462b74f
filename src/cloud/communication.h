// The library's one connection to the cloud service, the facade the registry and the devices
// use. Behind it three parts, each with its own locks and files: the REST account
// (rest_account.h: server settings, login, device list, logout), the MQTT session
// (mqtt_session.h: credentials, connect, service thread, reconnection, publishing) and the
// topic table (topic_table.h: subscriptions, routes, observers).
//
// Locks, always taken in this order: the session's (service thread, then MQTT), then the
// account's (REST, then user data or settings), the topic table's (topics or observers). A
// delivery goes on to the devices' queue locks; the service thread never takes the device
// registry's lock, which host threads take before any of these.
#pragma once

#include <atomic>
#include <cstdint>

#include "cloud/mqtt_session.h"
#include "cloud/observer.h"
#include "cloud/rest_account.h"
#include "cloud/settings.h"
#include "cloud/topic_table.h"
#include "tarncloud.h"

struct ConnectCause;

class Communication {
public:
    // config: config.ini as the registry read it; tests take the defaults (no file).
    explicit Communication(ConfigSettings config = ConfigSettings());
    // The service thread ends (with the session) before the account and the topics go.
    ~Communication();
    Communication(const Communication&) = delete;
    Communication& operator=(const Communication&) = delete;

    // ---- session ----
    // Keeps the low 16 bits of each port; takes effect at the next request.
    void SetServerInfo(const char* rest_host, uint32_t rest_port, const char* mqtt_host,
                       uint32_t mqtt_port) {
        account_.SetServerInfo(rest_host, rest_port, mqtt_host, mqtt_port);
    }
    // TARN_CONNECT_OK, or TARN_CONNECT_LOGIN_FAILED, _LOGIN_REFUSED, _MQTT_FAILED (the
    // credentials or the broker), _NO_DEVICES. Every failure also leaves its cause
    // (LastConnectCause) and an [ERR] line in cloud.log that names it; a failure wipes the
    // password and the MQTT password (the REST token stays while the account is logged in).
    int32_t ConnectServer(const char* user_name, const char* password);
    // Why the last ConnectServer failed, as TARN_REF_CONNECT_CAUSE reports it (0 after success
    // and before the first); never blocks.
    uint32_t LastConnectCause() const { return connect_cause_.load(); }
    // Stops the service thread, disconnects MQTT, logs out, wipes the password and both tokens,
    // forgets observers and topics.
    void DisconnectServer();
    // The session as it is now (TARN_SESSION_NONE, _UP or _LOST), safe from any thread and
    // never blocking.
    uint32_t SessionState() const { return session_.State(); }

    // ---- user data ----
    // The record handed to the host; its address never changes.
    UserData* GetUserData() { return account_.GetUserData(); }
    // Refreshes the status fields of the stored entries from a new device-list query.
    void UpdateUserData() { account_.UpdateUserData(); }
    // Copies the entry whose index equals device_index under the user-data lock, so that a
    // concurrent refresh is never seen half-written. False when there is none.
    bool CopyDeviceEntry(uint32_t device_index, DeviceEntry* out) const {
        return account_.CopyDeviceEntry(device_index, out);
    }

    // ---- devices: topics, observers, publishing ----
    // As TopicTable's (topic_table.h).
    int32_t SubscribeDevice(const DeviceEntry* entry, IObserver* device = nullptr) {
        return topics_.SubscribeDevice(entry, device);
    }
    int32_t UnsubscribeDevice(const DeviceEntry* entry, IObserver* device = nullptr) {
        return topics_.UnsubscribeDevice(entry, device);
    }
    void UnrouteDevice(IObserver* device) { topics_.UnrouteDevice(device); }
    // Every device topic unsubscribed together, awaited once (all devices close at once).
    void UnsubscribeAll() { topics_.UnsubscribeAll(); }
    void AttachObserver(IObserver* observer) { topics_.AttachObserver(observer); }
    void DetachObserver(IObserver* observer) { topics_.DetachObserver(observer); }
    void DetachAllObservers() { topics_.DetachAllObservers(); }
    // Publishes at QoS 1; true when published.
    bool Publish(const char* topic, const uint8_t* payload, uint32_t payload_len) {
        return session_.Publish(topic, payload, payload_len);
    }
    // A transmit's packages, as the session sends them (mqtt_session.h).
    void SendPackages(const char* topic, OutboundPackage* packages, size_t count,
                      const UnconfirmedFrames& unconfirmed, std::unique_lock<std::mutex>& order) {
        session_.SendPackages(topic, packages, count, unconfirmed, order);
    }

private:
    // The tests' way to the parts (tests/support/communication_probe.h).
    friend class CommunicationProbe;

    int32_t ConnectSession(const char* user_name, const char* password, ConnectCause* cause);

    const ConfigSettings config_;  // config.ini, as read when the registry was made
    // Where the IoT layer's reports of this session go (config.ini's diagnostics): handed to
    // every request, transport and the MQTT client the parts make.
    const iot_reporter reporter_;
    RestAccount account_;
    MqttSession session_;
    TopicTable topics_;
    std::atomic<uint32_t> connect_cause_{TARN_CAUSE_NONE};
};

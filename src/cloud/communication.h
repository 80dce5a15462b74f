// The library's one connection to the cloud service: server settings, the REST session, the
// user-data record, the MQTT client and its service thread, the subscribed topics and the
// observers that messages are handed to.
//
// Locks, always taken in this order: mqtt_lock_ (every call into the MQTT client, and so every
// message delivery), then rest_lock_ (one REST exchange at a time and the session texts), then
// one of observer_lock_, topic_lock_, user_data_lock_, settings_lock_. A delivery goes on to the
// observers' queue locks; the service thread never takes the device registry's lock, which host
// threads take before any of these.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt_info.h"
#include "cloud/mqtt_lock.h"
#include "cloud/observer.h"
#include "cloud/settings.h"
#include "cloud/yield_throttle.h"
#include "iot/iot_status.h"
#include "platform/library_lifetime.h"
#include "tarncloud.h"

struct ConnectCause;
struct LoginReply;
struct tarn_iot_mqtt_client;
struct tarn_iot_mqtt_message;

class Communication {
public:
    // config: config.ini as the registry read it; tests take the defaults (no file).
    explicit Communication(ConfigSettings config = ConfigSettings());
    // Stops the service thread (if the host never disconnected) before anything it uses goes.
    ~Communication();
    Communication(const Communication&) = delete;
    Communication& operator=(const Communication&) = delete;

    // ---- session ----
    // Keeps the low 16 bits of each port; takes effect at the next request.
    void SetServerInfo(const char* rest_host, uint32_t rest_port, const char* mqtt_host,
                       uint32_t mqtt_port);
    // TARN_CONNECT_OK, or TARN_CONNECT_LOGIN_FAILED, _LOGIN_REFUSED, _MQTT_FAILED (the
    // credentials or the broker), _NO_DEVICES. Every failure also leaves its cause
    // (LastConnectCause) and an [ERR] line in cloud.log that names it.
    int32_t ConnectServer(const char* user_name, const char* password);
    // Why the last ConnectServer failed, as TARN_REF_CONNECT_CAUSE reports it (0 after success
    // and before the first); never blocks.
    uint32_t LastConnectCause() const { return connect_cause_.load(); }
    // Stops the service thread, disconnects MQTT, logs out, forgets observers and topics.
    void DisconnectServer();
    // The session as it is now (TARN_SESSION_NONE, _UP or _LOST), safe from any thread and
    // never blocking: the service thread records the client's state after each yield, so a
    // host need not wait for the MQTT lock, which a reconnection holds for seconds.
    uint32_t SessionState() const { return session_state_.load(); }

    // ---- user data ----
    // The record handed to the host; its address never changes.
    UserData* GetUserData() { return &user_data_; }
    // Refreshes the status fields of the stored entries from a new device-list query.
    void UpdateUserData();
    // Copies the entry whose index equals device_index under the user-data lock, so that a
    // concurrent refresh is never seen half-written. False when there is none.
    bool CopyDeviceEntry(uint32_t device_index, DeviceEntry* out) const;

    // ---- devices: topics, observers, publishing ----
    // 0 when all seven device topics are subscribed (or unsubscribed), 1 on failure. With a
    // device, messages on the entry's topics go to that device alone (without one, to every
    // observer); it receives them from the moment the first is subscribed until
    // UnsubscribeDevice with the same device returns, whatever the outcome of either.
    int32_t SubscribeDevice(const DeviceEntry* entry, IObserver* device = nullptr);
    int32_t UnsubscribeDevice(const DeviceEntry* entry, IObserver* device = nullptr);
    // Every stored topic that goes to device goes to every observer from now on (a device that
    // goes away while its topics stay subscribed).
    void UnrouteDevice(IObserver* device);
    void AttachObserver(IObserver* observer);
    void DetachObserver(IObserver* observer);
    void DetachAllObservers();
    // Publishes at QoS 1; true when published.
    bool Publish(const char* topic, const uint8_t* payload, uint32_t payload_len);

private:
    // The tests' way to the steps below and to the state (tests/support/communication_probe.h).
    friend class CommunicationProbe;

    struct ClientDeleter {
        void operator()(tarn_iot_mqtt_client* client) const;
    };

    // What a device-list reply that cannot be used (the request failed, a status other than
    // 200, no "data" list) does to the list it was to replace. A new session takes the reply
    // as it is (an unusable one empties the list); a relogin within a running session keeps
    // the list it had and logs why, so that one bad reply does not take the account's devices
    // away until the next relogin.
    enum class ListRefresh { kReplace, kKeepUnlessUsable };

    // A copy taken under the settings lock: every request reads the server settings through it.
    ServerSettings Settings() const;

    // ---- the REST account service (rest_account.cpp) ----
    // TARN_CONNECT_OK, _LOGIN_FAILED (no usable answer of the service's) or _LOGIN_REFUSED
    // (refused, or its reply unusable); *cause (optional) receives why.
    int32_t Login(const char* user_name, const char* password, ConnectCause* cause = nullptr,
                  ListRefresh list = ListRefresh::kReplace);
    int32_t ExchangeLogin(const char* user_name, const char* password, ConnectCause* cause);
    // Takes an accepted or refused reply into the session: token, login result, account names.
    void TakeLoginReply(const LoginReply& reply);
    // Logs in again with the stored account; keeps the device list on an unusable reply.
    int32_t Relogin();
    // True when the device list request succeeded with status 200 and its reply held a device
    // list. record is written under the user-data lock, as list says.
    bool QueryDevices(UserData* record, ListRefresh list = ListRefresh::kReplace);
    // 0 success, 1 failure.
    int32_t Logout();

    // ---- the MQTT session and the service thread (mqtt_session.cpp) ----
    void AllocateMqttClient();
    int32_t ConnectSession(const char* user_name, const char* password, ConnectCause* cause);
    // Each fills *cause (optional) with why it failed.
    bool RequestMqttInfo(ConnectCause* cause = nullptr);
    bool MqttConnect(ConnectCause* cause = nullptr);
    bool MqttDisconnect();
    void ServiceLoop();
    // Ends the service thread and waits for it; safe to call when none runs.
    void StopService();
    // The client's handler before each automatic reconnection, with this object as its data.
    static void OnMqttReconnecting(tarn_iot_mqtt_client* client, void* data);

    // ---- topics and observers (topics.cpp) ----
    // Subscribes a stored topic at QoS 1 with the handler its messages take: to the device
    // alone when it has one, else to every observer.
    iot_status SubscribeStored(const char* topic, size_t topic_len, IObserver* device);
    bool ResubscribeAll();
    // Stores a copy of topic (delivered to device alone when one is given) and returns it.
    const char* AddTopic(const char* topic, IObserver* device = nullptr);
    void RemoveTopic(const char* topic);
    void ClearTopics();
    void Notify(const MqttMessage* message);
    // The message handler of the topics subscribed for all, with this object as its data.
    static void OnMqttMessage(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                              tarn_iot_mqtt_message* message, void* data);
    // Read-outs, each a copy taken under its lock.
    std::vector<std::string> Topics() const;
    size_t ObserverCount() const;

    std::vector<IObserver*> observers_;
    mutable std::recursive_mutex observer_lock_;

    mutable std::mutex settings_lock_;  // guards the four server settings
    ServerSettings server_;
    const ConfigSettings config_;  // config.ini, as read when the registry was made

    std::string token_;
    std::unique_ptr<tarn_iot_mqtt_client, ClientDeleter> mqtt_client_;

    mutable std::recursive_mutex user_data_lock_;
    UserData user_data_{};

    struct StoredTopic {
        std::unique_ptr<char[]> text;  // stable: the client borrows it
        IObserver* device;             // its messages go to this device alone; null: to all
    };
    std::vector<StoredTopic> topics_;
    mutable std::recursive_mutex topic_lock_;
    int32_t login_ok_ = 0;
    std::atomic<int32_t> stop_requested_{0};
    std::atomic<uint32_t> session_state_{TARN_SESSION_NONE};
    std::atomic<uint32_t> connect_cause_{TARN_CAUSE_NONE};
    mutable MqttLock mqtt_lock_;
    std::thread service_thread_;
    std::mutex service_thread_lock_;  // one starter or stopper of the thread at a time
    // Held while the service thread runs: the library cannot be unloaded under that thread.
    platform::LibraryReference service_reference_;
    mutable std::recursive_mutex rest_lock_;
    std::string owner_;
    std::string user_name_;
    std::string password_;
    MqttInfo mqtt_info_;

    // What the MQTT client borrows (the broker host from its initialisation, the texts of its
    // stored connect options); replaced only right before the initialisation and connect that
    // take new ones, so a reconnection never reads released text.
    std::string broker_host_;
    std::string connect_client_id_;
    std::string connect_user_;
    std::string connect_password_;

    YieldErrorThrottle yield_throttle_;  // service-loop memory for the error lines
};

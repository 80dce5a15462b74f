// The MQTT session: the credential request to the credential endpoint, the client record and
// its connection to the broker, the service thread that keeps it alive and reconnects, and the
// publishing of the devices' packages.
//
// Locks, in this order: service_thread_lock_ (one starter or stopper of the thread), then
// mqtt_lock_ (every call into the MQTT client, and so every message delivery), then the
// account's locks. A delivery goes on to the topic table's locks and the devices' queue locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/mqtt_info.h"
#include "cloud/mqtt_lock.h"
#include "cloud/outbound_package.h"
#include "cloud/settings.h"
#include "cloud/yield_throttle.h"
#include "platform/library_lifetime.h"
#include "tarncloud.h"

struct ConnectCause;
class RestAccount;
struct tarn_iot_mqtt_client;

// What subscribes the session's topics again once a new connection has replaced a lost one
// (the topic table).
class SubscriptionRenewal {
public:
    virtual bool RenewSubscriptions() = 0;

protected:
    ~SubscriptionRenewal() = default;
};

class MqttSession {
public:
    // config, account and reporter (where the client's, its transport's and the credential
    // request's diagnostics go; null: standard output) outlive the session (Communication owns
    // them).
    MqttSession(const ConfigSettings& config, RestAccount& account,
                const iot_reporter* reporter = nullptr);
    // Stops the service thread (if the host never disconnected) before anything it uses goes.
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // Who renews the subscriptions after a reconnection with new credentials; set once, before
    // the first Connect.
    void SetRenewal(SubscriptionRenewal* renewal) { renewal_ = renewal; }

    // Asks the credential endpoint for the broker and the MQTT password (with the account's
    // names and devices) and connects to that broker. False with *cause (optional) filled.
    bool Connect(ConnectCause* cause = nullptr);
    // Starts the service thread; false (with *cause) when it cannot start.
    bool StartService(ConnectCause* cause);
    // Ends the service thread and waits for it; safe to call when none runs.
    void StopService();
    // Sends DISCONNECT when connected; true when it went out.
    bool Disconnect();
    // Wipes the MQTT password and the credential reply, which the session keeps for the
    // client's reconnections while it runs: at its end, after Disconnect.
    void WipeCredentials();

    // TARN_SESSION_NONE, _UP or _LOST, safe from any thread and never blocking: the service
    // thread records the client's state after each yield, so a host need not wait for the MQTT
    // lock, which a reconnection holds for seconds.
    uint32_t State() const { return state_.load(); }
    void SetState(uint32_t state) { state_ = state; }

    // Publishes at QoS 1; true when published.
    bool Publish(const char* topic, const uint8_t* payload, uint32_t payload_len);
    // Sends a transmit's packages on topic in their order at QoS 1 and fills in each outcome;
    // order is released once they are in line. The frames of packages that went out and were
    // not confirmed are added to unconfirmed.
    void SendPackages(const char* topic, OutboundPackage* packages, size_t count,
                      const UnconfirmedFrames& unconfirmed, std::unique_lock<std::mutex>& order);

    // The client record and the lock every call into it is made under (the topic table's
    // subscriptions).
    tarn_iot_mqtt_client* client() { return client_.get(); }
    MqttLock& lock() { return mqtt_lock_; }

private:
    friend class CommunicationProbe;

    struct ClientDeleter {
        void operator()(tarn_iot_mqtt_client* client) const;
    };

    bool RequestMqttInfo(ConnectCause* cause);
    void ServiceLoop();
    // The client's handler before each automatic reconnection, with this object as its data.
    static void OnMqttReconnecting(tarn_iot_mqtt_client* client, void* data);

    const ConfigSettings& config_;
    RestAccount& account_;
    const iot_reporter* reporter_;
    SubscriptionRenewal* renewal_ = nullptr;

    std::unique_ptr<tarn_iot_mqtt_client, ClientDeleter> client_;
    mutable MqttLock mqtt_lock_;
    MqttInfo mqtt_info_;
    // What the MQTT client borrows (the broker host from its initialisation, the texts of its
    // stored connect options); replaced only right before the initialisation and connect that
    // take new ones, so a reconnection never reads released text.
    std::string broker_host_;
    std::string connect_client_id_;
    std::string connect_user_;
    std::string connect_password_;

    std::atomic<int32_t> stop_requested_{0};
    std::atomic<uint32_t> state_{TARN_SESSION_NONE};
    std::thread service_thread_;
    std::mutex service_thread_lock_;
    // Held while the service thread runs: the library cannot be unloaded under that thread.
    platform::LibraryReference service_reference_;
    YieldErrorThrottle yield_throttle_;  // service-loop memory for the error lines
};

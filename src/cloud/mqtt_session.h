// The MQTT session: the credential request to the credential endpoint, the connection to the
// broker it names, the service thread that reads that connection, keeps it alive and makes a new
// one when it is lost, and the operations host threads start on it (subscriptions, publishes).
//
// No host call waits here for another's round trip. The service thread is the one reader of the
// connection: it waits for data without the MQTT lock and takes the lock only to handle what
// came. A host thread takes the lock only to start its operation (its packet is written), then
// waits for its own acknowledgement without the lock, woken when the service thread has settled
// it. A new connection is made without the lock (the broker's answer can take seconds) and only
// handed to the client under it. Without a service thread (before the first connect's thread
// starts, or in tests that drive the client themselves) a waiting thread reads the connection
// itself, under the lock.
//
// Locks, in this order: service_thread_lock_ (one starter or stopper of the thread), then
// mqtt_lock_ (every call into the MQTT client, and so every message delivery), then the
// account's locks and the topic table's. A delivery goes on to the devices' queue locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt_info.h"
#include "cloud/mqtt_lock.h"
#include "cloud/outbound_package.h"
#include "cloud/publish_window.h"
#include "cloud/reconnect_policy.h"
#include "cloud/settings.h"
#include "cloud/yield_throttle.h"
#include "iot/iot_status.h"
#include "platform/library_lifetime.h"
#include "tarncloud.h"

struct ConnectCause;
class RestAccount;
struct iot_network;
struct iot_reporter;
struct tarn_iot_mqtt_client;
struct tarn_iot_mqtt_filter;

// What keeps the session's subscriptions: the topic table. Every call is made on the service
// thread with the MQTT lock held.
class SubscriptionRenewal {
public:
    // A new connection replaced a lost one: subscribe every stored topic again (started, not
    // awaited).
    virtual void RenewSubscriptions() = 0;
    // Operations settled: take the outcome of the renewals. True when one was refused or went
    // unanswered (the broker's close that may follow is its answer to it).
    virtual bool CheckRenewals() = 0;
    // Topics the broker refused (or never answered) on this connection.
    virtual size_t MissingCount() const = 0;
    // Subscribe the missing topics again (started, not awaited).
    virtual void RetryMissing() = 0;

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

    // Who keeps the subscriptions; set once, before the first Connect.
    void SetRenewal(SubscriptionRenewal* renewal) { renewal_ = renewal; }

    // Asks the credential endpoint for the broker and the MQTT password (with the account's
    // names and devices) and connects to that broker. False with *cause (optional) filled.
    bool Connect(ConnectCause* cause = nullptr);
    // Starts the service thread; false (with *cause) when it cannot start.
    bool StartService(ConnectCause* cause);
    // Ends the service thread and waits for it (within a few seconds, whatever the broker and
    // the service do); safe to call when none runs. What waited to go out is not sent.
    void StopService();
    // Sends DISCONNECT when connected; true when it went out.
    bool Disconnect();
    // Wipes the MQTT password and the credential reply, which the session keeps for the
    // client's reconnections while it runs: at its end, after Disconnect.
    void WipeCredentials();

    // TARN_SESSION_*, safe from any thread and never blocking.
    uint32_t State() const { return state_.load(); }
    void SetState(uint32_t state) { state_ = state; }

    // ---- operations of host threads; each waits for its own acknowledgements only ----
    // Publishes at QoS 1 and waits for the PUBACK; true when confirmed.
    bool Publish(const char* topic, const uint8_t* payload, uint32_t payload_len);
    // Puts a transmit's packages in line on topic, releases order, and waits until each is
    // confirmed or not (with transmit=queued in config.ini, returns at once with the packages
    // accepted). The frames of packages never confirmed are added to unconfirmed.
    void SendPackages(const char* topic, OutboundPackage* packages, size_t count,
                      const UnconfirmedFrames& unconfirmed, std::unique_lock<std::mutex>& order);
    // Subscribes the filters (as many SUBSCRIBEs as it takes, all sent before any SUBACK is
    // awaited) and waits for their SUBACKs. results[i]: IOT_OK granted, IOT_E_FAIL refused by
    // the broker, IOT_E_WAIT_TIMEOUT unanswered, IOT_E_NOT_CONNECTED lost first, or the start's
    // failure (nothing sent for that filter).
    void Subscribe(const tarn_iot_mqtt_filter* filters, size_t count, iot_status* results);
    // Unsubscribes the filters the same way. No message on them is delivered once the filters
    // left the client's table, which happens at once: entries_gone runs then, under the MQTT
    // lock (the owner of the texts may free them there), before the UNSUBACKs are awaited.
    void Unsubscribe(const tarn_iot_mqtt_filter* filters, size_t count, iot_status* results,
                     const std::function<void()>& entries_gone);

    // The client record and the lock every call into it is made under (the topic table's
    // operations and the tests).
    tarn_iot_mqtt_client* client() { return client_.get(); }
    MqttLock& lock() { return mqtt_lock_; }

private:
    friend class CommunicationProbe;

    struct ClientDeleter {
        void operator()(tarn_iot_mqtt_client* client) const;
    };
    // Where the session connects: the credential reply's broker, and the port mqtt_tls asks for.
    struct BrokerTarget {
        std::string host;
        uint16_t port = 0;
    };

    // ---- connecting (mqtt_session_connect.cpp) ----
    bool RequestMqttInfo(ConnectCause* cause);
    // The broker of the credential reply: false (with the reply's fault logged) when it names
    // none that the settings allow.
    bool ChooseBroker(BrokerTarget* target, ConnectCause* cause);
    // An unconnected transport record for the target: plain, or TLS stacked on plain.
    iot_status MakeTransport(const BrokerTarget& target, iot_network* network);
    // The CONNECT options of this session; false when a text is too long for MQTT.
    bool PrepareConnect(ConnectCause* cause);
    // Makes a connection to target without the MQTT lock and hands it to the client under it.
    // IOT_OK, or the failure (its cause in *cause, logged; failed, when given, receives the
    // transport's connect failure).
    iot_status OpenAndAdopt(const BrokerTarget& target, ConnectCause* cause,
                            iot_network* failed = nullptr);
    // New credentials from the endpoint (after a REST login when relogin), then a connection to
    // the broker they name.
    iot_status ConnectFresh(bool relogin, ConnectCause* cause);
    // One reconnection attempt: the session's broker with its credentials; when the broker
    // refuses them or cannot be reached, a REST login and new credentials at once.
    // *relogged tells whether it logged in again (and so read the device list).
    iot_status AttemptReconnect(ConnectCause* cause, bool* relogged);

    // ---- the service thread (mqtt_session.cpp) ----
    void ServiceLoop();
    // One round with a connection: wait for data, handle it. False once the connection is lost.
    bool ServeConnection();
    // Waits until the next attempt is due, then makes it. True when connected again.
    bool Reconnect();
    // After a new connection: the subscriptions renewed, the state, the policy told.
    void SessionBack();
    // Reads the device list again on a thread of its own (unless one is still at it): a REST
    // service that is slow or silent must not keep the service thread from the connection.
    void RefreshDeviceList();
    void UpdateState();
    void NotifySettled();
    // Waits (lock held, released meanwhile) until done() holds or deadline_us on the clock.
    void AwaitSettled(std::unique_lock<MqttLock>& lock, const std::function<bool()>& done,
                      uint64_t deadline_us);
    // True on the service thread while it runs.
    bool OnServiceThread() const;
    // Starts (under the lock) and awaits the tickets of one operation over filters, in
    // batches; results as for Subscribe.
    void FilterOperation(bool subscribe, const tarn_iot_mqtt_filter* filters, size_t count,
                         iot_status* results, const std::function<void()>& entries_gone);

    const ConfigSettings& config_;
    RestAccount& account_;
    const iot_reporter* reporter_;
    SubscriptionRenewal* renewal_ = nullptr;

    std::unique_ptr<tarn_iot_mqtt_client, ClientDeleter> client_;
    mutable MqttLock mqtt_lock_;
    // Told whenever operations settled, so that host threads waiting for theirs look again;
    // the rounds count those moments for a thread that watches instead of sleeping.
    std::condition_variable_any settled_;
    std::atomic<uint64_t> settle_rounds_{0};
    PublishWindow window_;
    MqttInfo mqtt_info_;
    BrokerTarget broker_;
    // What the MQTT client borrows (the texts of its stored connect options); replaced only
    // right before the connect that takes new ones.
    std::string connect_client_id_;
    std::string connect_user_;
    std::string connect_password_;
    bool has_password_ = false;

    ReconnectPolicy policy_;
    uint64_t reconnect_due_us_ = 0;
    uint64_t retry_missing_due_us_ = 0;
    uint32_t retry_missing_wait_ms_ = 0;
    std::atomic<int32_t> stop_requested_{0};
    std::atomic<uint32_t> state_{TARN_SESSION_NONE};
    // The service thread reads the connection: set before it starts, cleared once it has ended,
    // so that no other thread reads meanwhile. reader_ is its id once it runs.
    std::atomic<bool> serving_{false};
    std::atomic<std::thread::id> reader_{};
    std::thread service_thread_;
    // The device list's refresh after a reconnection; joined with the service thread.
    std::thread refresh_thread_;
    std::atomic<bool> refreshing_{false};
    std::mutex service_thread_lock_;
    // Held while the service thread runs: the library cannot be unloaded under that thread.
    platform::LibraryReference service_reference_;
    YieldErrorThrottle yield_throttle_;  // service-loop memory for the error lines
};

// The session's topics: the device topics subscribed at the broker with the receiver of their
// messages (a device alone, or every observer on the list), kept so that a new connection can
// subscribe them again, and the observer list.
//
// A device's seven topics go out in one SUBSCRIBE and are awaited once, and so are its seven
// UNSUBSCRIBEs; a new connection renews every stored topic in SUBSCRIBEs of up to 32 filters,
// all sent before any SUBACK is awaited. A topic the broker refuses at a renewal (or never
// answers) stays stored as missing: the session asks for it again, with a growing pause, and
// meanwhile reads TARN_SESSION_SUBSCRIPTIONS_MISSING.
//
// Locks: the session's MQTT lock first (every call into the client), then topic_lock_ or
// observer_lock_. A stored text goes only once the client's table no longer holds it: the client
// borrows it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/mqtt_session.h"
#include "cloud/observer.h"
#include "iot/iot_status.h"
#include "tarncloud.h"

struct tarn_iot_mqtt_client;
struct tarn_iot_mqtt_message;

class TopicTable final : public SubscriptionRenewal {
public:
    // The session outlives the table (Communication owns both).
    explicit TopicTable(MqttSession& session) : session_(session) {}
    ~TopicTable();
    TopicTable(const TopicTable&) = delete;
    TopicTable& operator=(const TopicTable&) = delete;

    // 0 when all seven device topics are subscribed (or unsubscribed), 1 on failure. With a
    // device, messages on the entry's topics go to that device alone (without one, to every
    // observer); it receives them from the moment the SUBSCRIBE goes out until UnsubscribeDevice
    // with the same device returns, whatever the outcome of either. A subscription that fails
    // leaves none of the seven: what the broker granted is unsubscribed again (not awaited).
    int32_t SubscribeDevice(const DeviceEntry* entry, IObserver* device);
    int32_t UnsubscribeDevice(const DeviceEntry* entry, IObserver* device);
    // Nothing more goes to device: its stored topics leave the client's table and the list, an
    // UNSUBSCRIBE goes out for them when connected (not awaited). For a device that goes away
    // without a close.
    void UnrouteDevice(IObserver* device);
    // Every stored topic unsubscribed at once (a session taken down): one wait for all.
    void UnsubscribeAll();

    void AttachObserver(IObserver* observer);
    void DetachObserver(IObserver* observer);
    void DetachAllObservers();

    // SubscriptionRenewal, on the service thread under the MQTT lock.
    void RenewSubscriptions() override;
    bool CheckRenewals() override;
    size_t MissingCount() const override;
    void RetryMissing() override;

    // Forgets every stored topic (the session is being taken down).
    void ClearTopics();

private:
    friend class CommunicationProbe;

    struct StoredTopic {
        std::unique_ptr<char[]> text;  // stable: the client borrows it
        size_t length;
        IObserver* device;  // its messages go to this device alone; null: to all
        bool missing;       // refused or unanswered at the last renewal
    };
    // A renewal's SUBSCRIBE in flight, with its topics as they were sent.
    struct Renewal {
        uint16_t ticket;
        std::vector<std::string> topics;
    };

    // Stores a copy of topic (delivered to device alone when one is given) and returns it.
    const char* AddTopic(const char* topic, IObserver* device = nullptr);
    void RemoveTopic(const char* topic);
    // Unsubscribes texts (stored) and removes them from the list once the client let go; logs
    // each. 0 when every UNSUBSCRIBE was acknowledged.
    int32_t UnsubscribeTexts(const std::vector<std::string>& texts);
    // Starts SUBSCRIBEs (no wait) for the stored topics that pick says, as renewals.
    template <typename Pick>
    void StartRenewals(Pick pick);
    void Notify(const MqttMessage* message);
    // The message handler of the topics subscribed for all, with this object as its data.
    static void OnMqttMessage(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                              tarn_iot_mqtt_message* message, void* data);
    // Read-outs, each a copy taken under its lock.
    std::vector<std::string> Topics() const;
    size_t ObserverCount() const;

    MqttSession& session_;

    // Recounts the missing topics (under the topic lock) after their flags changed.
    void CountMissing();

    std::vector<StoredTopic> topics_;
    mutable std::recursive_mutex topic_lock_;
    // Topics flagged missing, kept as the flags change: the session reads it every round.
    std::atomic<size_t> missing_count_{0};
    std::vector<Renewal> renewals_;  // under the MQTT lock

    std::vector<IObserver*> observers_;
    mutable std::recursive_mutex observer_lock_;
};

// The session's topics: the device topics subscribed at the broker with the receiver of their
// messages (a device alone, or every observer on the list), kept so that a new connection can
// subscribe them again, and the observer list.
//
// Locks: the session's MQTT lock first (every call into the client), then topic_lock_ or
// observer_lock_. A stored text goes only while no client call runs: the client borrows it.
#pragma once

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
    TopicTable(const TopicTable&) = delete;
    TopicTable& operator=(const TopicTable&) = delete;

    // 0 when all seven device topics are subscribed (or unsubscribed), 1 on failure. With a
    // device, messages on the entry's topics go to that device alone (without one, to every
    // observer); it receives them from the moment the first is subscribed until
    // UnsubscribeDevice with the same device returns, whatever the outcome of either.
    int32_t SubscribeDevice(const DeviceEntry* entry, IObserver* device);
    int32_t UnsubscribeDevice(const DeviceEntry* entry, IObserver* device);
    // Every stored topic that goes to device goes to every observer from now on (a device that
    // goes away while its topics stay subscribed).
    void UnrouteDevice(IObserver* device);

    void AttachObserver(IObserver* observer);
    void DetachObserver(IObserver* observer);
    void DetachAllObservers();

    // Subscribes every stored topic again (a new connection); false at the first failure.
    bool RenewSubscriptions() override;
    // Forgets every stored topic (the session is being taken down).
    void ClearTopics();

private:
    friend class CommunicationProbe;

    // Subscribes a stored topic at QoS 1 with the handler its messages take: to the device
    // alone when it has one, else to every observer.
    iot_status SubscribeStored(const char* topic, size_t topic_len, IObserver* device);
    // Stores a copy of topic (delivered to device alone when one is given) and returns it.
    const char* AddTopic(const char* topic, IObserver* device = nullptr);
    void RemoveTopic(const char* topic);
    void Notify(const MqttMessage* message);
    // The message handler of the topics subscribed for all, with this object as its data.
    static void OnMqttMessage(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                              tarn_iot_mqtt_message* message, void* data);
    // Read-outs, each a copy taken under its lock.
    std::vector<std::string> Topics() const;
    size_t ObserverCount() const;

    MqttSession& session_;

    struct StoredTopic {
        std::unique_ptr<char[]> text;  // stable: the client borrows it
        IObserver* device;             // its messages go to this device alone; null: to all
    };
    std::vector<StoredTopic> topics_;
    mutable std::recursive_mutex topic_lock_;

    std::vector<IObserver*> observers_;
    mutable std::recursive_mutex observer_lock_;
};

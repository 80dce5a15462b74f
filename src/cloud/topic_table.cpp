// Topic subscriptions and the hand-over of every received message to its device or to the
// observers.
#include "cloud/topic_table.h"

#include <algorithm>
#include <cstring>

#include "cloud/device_topics.h"
#include "iot/mqtt_client.h"
#include "log/logger.h"

namespace {

// The subscribed topics are held to 126 characters, as the service's own topic buffers; a
// longer one would reach the broker cut, naming another device.
constexpr size_t kMaxSubscribedTopic = 126;

struct SubscribedTopics {
    char text[kSubscribedTopics][kDeviceTopicBuffer];
    size_t length[kSubscribedTopics];
};

// Forms the seven topics of an entry. False (with an error line) when one is longer than
// kMaxSubscribedTopic.
bool FormSubscribedTopics(const DeviceEntry& entry, SubscribedTopics* topics) {
    for (size_t index = 0; index < kSubscribedTopics; ++index) {
        topics->length[index] =
            FormatDeviceTopic(entry, static_cast<DeviceTopic>(index), topics->text[index]);
        // No topic is empty: a length of 0 is a format that failed.
        if (topics->length[index] == 0 || topics->length[index] > kMaxSubscribedTopic) {
            Logger::Instance().Print(Logger::kError, "device topic too long: %s",
                                     topics->text[index]);
            return false;
        }
    }
    return true;
}

// Logs the received message and gives it in place as an observer sees it.
MqttMessage Received(const char* topic, uint16_t topic_len, const tarn_iot_mqtt_message* message) {
    char shown[128] = {};
    if (topic == nullptr) {
        topic_len = 0;
    } else {
        std::memcpy(shown, topic, topic_len < sizeof shown - 1 ? topic_len : sizeof shown - 1);
    }
    uint32_t payload_len = message != nullptr ? message->payload_len : 0;
    Logger::Instance().Print(Logger::kTraffic, "recv topic: %s, dataLen=%u", shown, payload_len);
    return MqttMessage{topic, topic_len, message != nullptr ? message->payload : nullptr,
                       payload_len};
}

// The message handler of a device's topics, with the device as its data: it alone gets the
// message, so a message costs the same however many devices are open.
void OnDeviceMessage(tarn_iot_mqtt_client*, const char* topic, uint16_t topic_len,
                     tarn_iot_mqtt_message* message, void* data) {
    MqttMessage delivered = Received(topic, topic_len, message);
    static_cast<IObserver*>(data)->OnMessage(&delivered);
}

}  // namespace

// Every observer gets the message.
void TopicTable::OnMqttMessage(tarn_iot_mqtt_client*, const char* topic, uint16_t topic_len,
                               tarn_iot_mqtt_message* message, void* data) {
    MqttMessage delivered = Received(topic, topic_len, message);
    if (data != nullptr) {
        static_cast<TopicTable*>(data)->Notify(&delivered);
    }
}

iot_status TopicTable::SubscribeStored(const char* topic, size_t topic_len, IObserver* device) {
    if (device != nullptr) {
        return tarn_iot_mqtt_subscribe(session_.client(), topic, static_cast<uint16_t>(topic_len),
                                       1, OnDeviceMessage, device);
    }
    return tarn_iot_mqtt_subscribe(session_.client(), topic, static_cast<uint16_t>(topic_len), 1,
                                   OnMqttMessage, this);
}

const char* TopicTable::AddTopic(const char* topic, IObserver* device) {
    size_t length = std::strlen(topic);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), topic, length + 1);
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    topics_.push_back(StoredTopic{std::move(copy), device});
    return topics_.back().text.get();
}

// A stored text goes only while no client call runs (the MQTT lock first, as everywhere): a
// subscription in progress on another thread is still using the text it just stored.
void TopicTable::RemoveTopic(const char* topic) {
    std::lock_guard<MqttLock> mqtt_guard(session_.lock());
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    topics_.erase(std::remove_if(topics_.begin(), topics_.end(),
                                 [topic](const StoredTopic& stored) {
                                     return std::strcmp(stored.text.get(), topic) == 0;
                                 }),
                  topics_.end());
}

void TopicTable::ClearTopics() {
    std::lock_guard<MqttLock> mqtt_guard(session_.lock());
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    topics_.clear();
}

std::vector<std::string> TopicTable::Topics() const {
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    std::vector<std::string> copy;
    copy.reserve(topics_.size());
    for (const StoredTopic& stored : topics_) {
        copy.emplace_back(stored.text.get());
    }
    return copy;
}

void TopicTable::UnrouteDevice(IObserver* device) {
    if (device == nullptr) {
        return;
    }
    std::lock_guard<MqttLock> mqtt_guard(session_.lock());
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    for (StoredTopic& stored : topics_) {
        if (stored.device == device) {
            stored.device = nullptr;
            tarn_iot_mqtt_set_message_handler(session_.client(), stored.text.get(),
                                              static_cast<uint16_t>(std::strlen(stored.text.get())),
                                              OnMqttMessage, this);
        }
    }
}

int32_t TopicTable::SubscribeDevice(const DeviceEntry* entry, IObserver* device) {
    if (entry == nullptr) {
        return 1;
    }
    SubscribedTopics topics;
    if (!FormSubscribedTopics(*entry, &topics)) {
        return 1;
    }
    std::lock_guard<MqttLock> guard(session_.lock());
    for (size_t index = 0; index < kSubscribedTopics; ++index) {
        const char* stored = AddTopic(topics.text[index], device);
        iot_status status = SubscribeStored(stored, topics.length[index], device);
        if (status != IOT_OK) {
            Logger::Instance().Print(Logger::kError, "subscribe topic %s failed, ret=%d (%s)",
                                     stored, status, iot_status_name(status));
            // The open fails and the device goes: what stays subscribed is for every observer.
            UnrouteDevice(device);
            return 1;
        }
        Logger::Instance().Print(Logger::kInfo, "subscribe topic: %s", stored);
    }
    return 0;
}

int32_t TopicTable::UnsubscribeDevice(const DeviceEntry* entry, IObserver* device) {
    if (entry == nullptr) {
        return 1;
    }
    SubscribedTopics topics;
    if (!FormSubscribedTopics(*entry, &topics)) {
        return 1;
    }
    std::lock_guard<MqttLock> guard(session_.lock());
    for (size_t index = 0; index < kSubscribedTopics; ++index) {
        const char* topic = topics.text[index];
        iot_status status = tarn_iot_mqtt_unsubscribe(session_.client(), topic,
                                                      static_cast<uint16_t>(topics.length[index]));
        if (status != IOT_OK) {
            Logger::Instance().Print(Logger::kError, "unsubscribe topic %s failed, ret=%d (%s)",
                                     topic, status, iot_status_name(status));
            // The device goes all the same; a topic left subscribed is for every observer.
            UnrouteDevice(device);
            return 1;
        }
        Logger::Instance().Print(Logger::kInfo, "unsubscribe topic: %s", topic);
        // The client has let go of every entry with this text; now the text itself can go.
        RemoveTopic(topic);
    }
    return 0;
}

bool TopicTable::RenewSubscriptions() {
    std::lock_guard<MqttLock> mqtt_guard(session_.lock());
    std::lock_guard<std::recursive_mutex> topic_guard(topic_lock_);
    for (const StoredTopic& stored : topics_) {
        const char* text = stored.text.get();
        iot_status status = SubscribeStored(text, std::strlen(text), stored.device);
        if (status != IOT_OK) {
            Logger::Instance().Print(Logger::kError, "subscribe topic %s failed, ret=%d (%s)", text,
                                     status, iot_status_name(status));
            return false;
        }
        Logger::Instance().Print(Logger::kInfo, "subscribe topic: %s", text);
    }
    return true;
}

void TopicTable::AttachObserver(IObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(observer);
    }
}

void TopicTable::DetachObserver(IObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void TopicTable::DetachAllObservers() {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    while (!observers_.empty()) {
        observers_.erase(observers_.begin());
    }
}

size_t TopicTable::ObserverCount() const {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    return observers_.size();
}

void TopicTable::Notify(const MqttMessage* message) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    for (IObserver* observer : observers_) {
        observer->OnMessage(message);
    }
}

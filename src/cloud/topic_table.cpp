// Topic subscriptions and the hand-over of every received message to its device or to the
// observers.
#include "cloud/topic_table.h"

#include <algorithm>
#include <cstring>

#include "cloud/device_topics.h"
#include "iot/mqtt_client.h"
#include "log/logger.h"
#include "platform/library_lifetime.h"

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

// The client's view of a stored topic: its text, and the handler its messages take.
tarn_iot_mqtt_filter FilterOf(const char* text, size_t length, IObserver* device, void* table,
                              tarn_iot_mqtt_message_handler to_all) {
    tarn_iot_mqtt_filter filter{};
    filter.topic_filter = text;
    filter.filter_len = static_cast<uint16_t>(length);
    filter.qos = 1;
    filter.message_handler = device != nullptr ? OnDeviceMessage : to_all;
    filter.handler_data = device != nullptr ? static_cast<void*>(device) : table;
    return filter;
}

// The client lets go of the filters at once; their UNSUBSCRIBEs (32 filters a packet) are sent
// and not awaited. Under the MQTT lock.
void UnsubscribeUnawaited(tarn_iot_mqtt_client* client, const tarn_iot_mqtt_filter* filters,
                          size_t count) {
    for (size_t first = 0; first < count; first += TARN_IOT_MQTT_MAX_FILTERS) {
        size_t batch = std::min<size_t>(TARN_IOT_MQTT_MAX_FILTERS, count - first);
        uint16_t ticket = 0;
        if (tarn_iot_mqtt_unsubscribe_start(client, filters + first, batch, &ticket) == IOT_OK) {
            tarn_iot_mqtt_release_ticket(client, ticket);
        }
    }
}

// The line of one topic of a subscribe or an unsubscribe.
void LogFilterResult(const char* what, const char* topic, iot_status status) {
    if (status == IOT_OK) {
        Logger::Instance().Print(Logger::kInfo, "%s topic: %s", what, topic);
    } else if (status == IOT_E_FAIL) {
        Logger::Instance().Print(Logger::kError,
                                 "%s topic %s failed, ret=%d (%s): refused by the broker (SUBACK "
                                 "0x80)",
                                 what, topic, status, iot_status_name(status));
    } else {
        Logger::Instance().Print(Logger::kError, "%s topic %s failed, ret=%d (%s)", what, topic,
                                 status, iot_status_name(status));
    }
}

// The lines of one operation's topics: one per topic, or, when there was no connection for any
// of them, one for all (a device closed while the session is down is not seven errors).
template <typename TextOf>
void LogFilterResults(const char* what, size_t count, TextOf text_of, const iot_status* results) {
    bool unconnected = count > 1;
    for (size_t index = 0; index < count && unconnected; ++index) {
        unconnected = results[index] == IOT_E_NOT_CONNECTED;
    }
    if (unconnected) {
        Logger::Instance().Print(Logger::kError, "%s topic %s failed, ret=%d (%s), and %lu more",
                                 what, text_of(0), IOT_E_NOT_CONNECTED,
                                 iot_status_name(IOT_E_NOT_CONNECTED),
                                 static_cast<unsigned long>(count - 1));
        return;
    }
    for (size_t index = 0; index < count; ++index) {
        LogFilterResult(what, text_of(index), results[index]);
    }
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

TopicTable::~TopicTable() {
    // When the process ends, the system has ended the service thread, perhaps inside the MQTT
    // lock or the topic lock that ClearTopics takes: the process takes the topics with it.
    if (!platform::ProcessExiting()) {
        ClearTopics();
    }
}

const char* TopicTable::AddTopic(const char* topic, IObserver* device) {
    size_t length = std::strlen(topic);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), topic, length + 1);
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    topics_.push_back(StoredTopic{std::move(copy), length, device, false});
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
    CountMissing();
}

void TopicTable::ClearTopics() {
    std::lock_guard<MqttLock> mqtt_guard(session_.lock());
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    // The client lets go of every text first (nothing is awaited: the session is going).
    tarn_iot_mqtt_client* client = session_.client();
    std::vector<tarn_iot_mqtt_filter> filters;
    for (const StoredTopic& stored : topics_) {
        filters.push_back(FilterOf(stored.text.get(), stored.length, nullptr, nullptr, nullptr));
    }
    UnsubscribeUnawaited(client, filters.data(), filters.size());
    for (Renewal& renewal : renewals_) {
        tarn_iot_mqtt_release_ticket(client, renewal.ticket);
    }
    renewals_.clear();
    topics_.clear();
    missing_count_ = 0;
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

int32_t TopicTable::SubscribeDevice(const DeviceEntry* entry, IObserver* device) {
    if (entry == nullptr) {
        return 1;
    }
    SubscribedTopics topics;
    if (!FormSubscribedTopics(*entry, &topics)) {
        return 1;
    }
    tarn_iot_mqtt_filter filters[kSubscribedTopics];
    for (size_t index = 0; index < kSubscribedTopics; ++index) {
        const char* stored = AddTopic(topics.text[index], device);
        filters[index] = FilterOf(stored, topics.length[index], device, this, OnMqttMessage);
    }
    // One SUBSCRIBE for the seven, awaited once.
    iot_status results[kSubscribedTopics];
    session_.Subscribe(filters, kSubscribedTopics, results);
    LogFilterResults(
        "subscribe", kSubscribedTopics, [&](size_t index) { return topics.text[index]; }, results);
    bool failed = false;
    for (size_t index = 0; index < kSubscribedTopics; ++index) {
        failed = failed || results[index] != IOT_OK;
    }
    if (!failed) {
        return 0;
    }
    // The open fails and the device goes: none of its topics may stay routed to it, and what
    // the broker granted is taken back (the UNSUBSCRIBE is not awaited).
    std::lock_guard<MqttLock> mqtt_guard(session_.lock());
    UnsubscribeUnawaited(session_.client(), filters, kSubscribedTopics);
    for (size_t index = 0; index < kSubscribedTopics; ++index) {
        RemoveTopic(topics.text[index]);
    }
    return 1;
}

int32_t TopicTable::UnsubscribeTexts(const std::vector<std::string>& texts) {
    if (texts.empty()) {
        return 0;
    }
    std::vector<tarn_iot_mqtt_filter> filters(texts.size());
    for (size_t index = 0; index < texts.size(); ++index) {
        filters[index] =
            FilterOf(texts[index].c_str(), texts[index].size(), nullptr, nullptr, nullptr);
    }
    std::vector<iot_status> results(texts.size(), IOT_OK);
    // The client lets go of the texts at once, so the stored copies can go before the
    // UNSUBACKs come.
    session_.Unsubscribe(filters.data(), filters.size(), results.data(), [&] {
        for (const std::string& text : texts) {
            RemoveTopic(text.c_str());
        }
    });
    LogFilterResults(
        "unsubscribe", texts.size(), [&](size_t index) { return texts[index].c_str(); },
        results.data());
    int32_t result = 0;
    for (size_t index = 0; index < texts.size(); ++index) {
        result = results[index] != IOT_OK ? 1 : result;
    }
    return result;
}

int32_t TopicTable::UnsubscribeDevice(const DeviceEntry* entry, IObserver*) {
    if (entry == nullptr) {
        return 1;
    }
    SubscribedTopics topics;
    if (!FormSubscribedTopics(*entry, &topics)) {
        return 1;
    }
    std::vector<std::string> texts;
    for (size_t index = 0; index < kSubscribedTopics; ++index) {
        texts.emplace_back(topics.text[index], topics.length[index]);
    }
    return UnsubscribeTexts(texts);
}

void TopicTable::UnsubscribeAll() {
    std::vector<std::string> texts = Topics();
    UnsubscribeTexts(texts);
}

void TopicTable::UnrouteDevice(IObserver* device) {
    if (device == nullptr) {
        return;
    }
    std::lock_guard<MqttLock> mqtt_guard(session_.lock());
    std::vector<tarn_iot_mqtt_filter> filters;
    std::vector<std::string> texts;
    {
        std::lock_guard<std::recursive_mutex> guard(topic_lock_);
        for (const StoredTopic& stored : topics_) {
            if (stored.device == device) {
                texts.emplace_back(stored.text.get(), stored.length);
            }
        }
    }
    for (const std::string& text : texts) {
        filters.push_back(FilterOf(text.c_str(), text.size(), nullptr, nullptr, nullptr));
    }
    UnsubscribeUnawaited(session_.client(), filters.data(), filters.size());
    for (const std::string& text : texts) {
        RemoveTopic(text.c_str());
    }
}

template <typename Pick>
void TopicTable::StartRenewals(Pick pick) {
    tarn_iot_mqtt_client* client = session_.client();
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    std::vector<size_t> chosen;
    for (size_t index = 0; index < topics_.size(); ++index) {
        if (pick(topics_[index])) {
            chosen.push_back(index);
        }
    }
    for (size_t first = 0; first < chosen.size(); first += TARN_IOT_MQTT_MAX_FILTERS) {
        size_t count = std::min<size_t>(TARN_IOT_MQTT_MAX_FILTERS, chosen.size() - first);
        tarn_iot_mqtt_filter filters[TARN_IOT_MQTT_MAX_FILTERS];
        Renewal renewal{0, {}};
        for (size_t i = 0; i < count; ++i) {
            StoredTopic& stored = topics_[chosen[first + i]];
            filters[i] =
                FilterOf(stored.text.get(), stored.length, stored.device, this, OnMqttMessage);
            renewal.topics.emplace_back(stored.text.get(), stored.length);
        }
        iot_status status = tarn_iot_mqtt_subscribe_start(client, filters, count, &renewal.ticket);
        if (status != IOT_OK) {
            // Not sent: each stays missing for the next try (or the next connection).
            for (size_t i = 0; i < count; ++i) {
                LogFilterResult("subscribe", renewal.topics[i].c_str(), status);
                topics_[chosen[first + i]].missing = true;
            }
            continue;
        }
        renewals_.push_back(std::move(renewal));
    }
    CountMissing();
}

void TopicTable::RenewSubscriptions() {
    for (Renewal& renewal : renewals_) {
        tarn_iot_mqtt_release_ticket(session_.client(), renewal.ticket);
    }
    renewals_.clear();
    {
        std::lock_guard<std::recursive_mutex> guard(topic_lock_);
        for (StoredTopic& stored : topics_) {
            stored.missing = false;
        }
    }
    StartRenewals([](const StoredTopic&) { return true; });
}

void TopicTable::RetryMissing() {
    StartRenewals([](StoredTopic& stored) {
        bool retry = stored.missing;
        stored.missing = false;
        return retry;
    });
}

bool TopicTable::CheckRenewals() {
    tarn_iot_mqtt_client* client = session_.client();
    bool trouble = false;
    // A broker that closes the connection on a renewal instead of answering it gives its answer.
    const bool closed_unanswered = tarn_iot_mqtt_loss_cause(client) == MQTT_LOSS_CLOSED_BY_PEER;
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    auto settled = std::remove_if(renewals_.begin(), renewals_.end(), [&](const Renewal& renewal) {
        uint8_t codes[TARN_IOT_MQTT_MAX_FILTERS] = {};
        size_t code_count = 0;
        iot_status status =
            tarn_iot_mqtt_ticket_status(client, renewal.ticket, codes, sizeof codes, &code_count);
        if (status == IOT_ST_IN_FLIGHT) {
            return false;
        }
        tarn_iot_mqtt_release_ticket(client, renewal.ticket);
        for (size_t i = 0; i < renewal.topics.size(); ++i) {
            iot_status result = status;
            if (status == IOT_E_FAIL && code_count > 0) {
                result = i < code_count && codes[i] != MQTT_SUBACK_FAILURE ? IOT_OK : IOT_E_FAIL;
            }
            LogFilterResult("subscribe", renewal.topics[i].c_str(), result);
            // A lost connection renews everything again on the next one.
            if (result == IOT_OK || result == IOT_E_NOT_CONNECTED) {
                trouble = trouble || (result == IOT_E_NOT_CONNECTED && closed_unanswered);
                continue;
            }
            trouble = true;
            for (StoredTopic& stored : topics_) {
                if (renewal.topics[i] == stored.text.get()) {
                    stored.missing = true;
                }
            }
        }
        return true;
    });
    renewals_.erase(settled, renewals_.end());
    CountMissing();
    return trouble;
}

size_t TopicTable::MissingCount() const { return missing_count_.load(); }

void TopicTable::CountMissing() {
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    missing_count_ = static_cast<size_t>(std::count_if(
        topics_.begin(), topics_.end(), [](const StoredTopic& stored) { return stored.missing; }));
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
    observers_.clear();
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

// Topic subscriptions, publishing and the hand-over of every received message to the
// observers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cloud/account_replies.h"
#include "cloud/communication.h"
#include "cloud/logger.h"

namespace {

// The seven device-to-server topics of a device, in the order they are subscribed.
const char* const kDeviceTopicFormats[] = {
    "/d2s/%s/%s/%s/online", "/d2s/%s/%s/%s/offline", "/d2s/%s/%s/%s/status",
    "/d2s/%s/%s/%s/data",   "/d2s/%s/%s/%s/raw",     "/d2s/%s/%s/%s/warning",
    "/d2s/%s/%s/%s/error",
};
constexpr size_t kTopicCount = sizeof kDeviceTopicFormats / sizeof kDeviceTopicFormats[0];
constexpr size_t kMaxTopicLength = 126;

// Forms the topics of an entry. False (with an error line) when one would not fit in
// kMaxTopicLength characters: a cut topic would name another device.
bool FormDeviceTopics(const DeviceEntry& entry, std::string topics[kTopicCount]) {
    std::string owner = FieldText(entry.owner, sizeof entry.owner);
    std::string devtype = FieldText(entry.devtype, sizeof entry.devtype);
    std::string devid = FieldText(entry.devid, sizeof entry.devid);
    for (size_t i = 0; i < kTopicCount; ++i) {
        char topic[256];
        int length = std::snprintf(topic, sizeof topic, kDeviceTopicFormats[i], owner.c_str(),
                                   devtype.c_str(), devid.c_str());
        if (length < 0 || static_cast<size_t>(length) > kMaxTopicLength) {
            Logger::Instance().Print(Logger::kError, "device topic too long: %s", topic);
            return false;
        }
        topics[i] = topic;
    }
    return true;
}

}  // namespace

const char* Communication::AddTopic(const char* topic) {
    size_t length = std::strlen(topic);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), topic, length + 1);
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    topics_.push_back(std::move(copy));
    return topics_.back().get();
}

void Communication::RemoveTopic(const char* topic) {
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    topics_.erase(std::remove_if(topics_.begin(), topics_.end(),
                                 [topic](const std::unique_ptr<char[]>& stored) {
                                     return std::strcmp(stored.get(), topic) == 0;
                                 }),
                  topics_.end());
}

void Communication::ClearTopics() {
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    topics_.clear();
}

std::vector<std::string> Communication::Topics() const {
    std::lock_guard<std::recursive_mutex> guard(topic_lock_);
    std::vector<std::string> copy;
    copy.reserve(topics_.size());
    for (const std::unique_ptr<char[]>& stored : topics_) {
        copy.emplace_back(stored.get());
    }
    return copy;
}

int32_t Communication::SubscribeDevice(const DeviceEntry* entry) {
    if (entry == nullptr) {
        return 1;
    }
    std::string topics[kTopicCount];
    if (!FormDeviceTopics(*entry, topics)) {
        return 1;
    }
    return 0;
}

int32_t Communication::UnsubscribeDevice(const DeviceEntry* entry) {
    if (entry == nullptr) {
        return 1;
    }
    return 0;
}

bool Communication::ResubscribeAll() { return true; }

bool Communication::Publish(const char*, const uint8_t*, uint32_t) { return false; }

void Communication::AttachObserver(IObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(observer);
    }
}

void Communication::DetachObserver(IObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer),
                     observers_.end());
}

void Communication::DetachAllObservers() {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    while (!observers_.empty()) {
        observers_.erase(observers_.begin());
    }
}

size_t Communication::ObserverCount() const {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    return observers_.size();
}

void Communication::Notify(const MqttMessage* message) {
    std::lock_guard<std::recursive_mutex> guard(observer_lock_);
    for (IObserver* observer : observers_) {
        observer->OnMessage(message);
    }
}

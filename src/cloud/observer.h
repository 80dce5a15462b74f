// What Communication hands to every observer for each MQTT message on a subscribed topic.
#pragma once

#include <cstdint>

struct MqttMessage {
    const char* topic;  // as received, not terminated; valid only during OnMessage
    uint32_t topic_len;
    const uint8_t* payload;  // null when the client passed no message
    uint32_t payload_len;
};

// A device's topics go to that device alone; every observer on the list sees every message on
// the topics subscribed for all, and picking out its own is the observer's business.
// OnMessage runs with Communication's MQTT lock held (and its observer lock, for a message
// offered to all): it must not wait for a thread that needs either.
class IObserver {
public:
    virtual int32_t OnMessage(const MqttMessage* message) = 0;

protected:
    ~IObserver() = default;
};

// What the tests reach inside Communication besides its public operations: the MQTT client
// record (to connect it to a broker of their own and drive it without the service thread), the
// inner steps of a session and read-outs of its state. The library itself uses none of these.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cloud/communication.h"

class CommunicationProbe {
public:
    static tarn_iot_mqtt_client* Client(Communication& communication) {
        return communication.mqtt_client_.get();
    }
    static ServerSettings Settings(const Communication& communication) {
        return communication.Settings();
    }
    static bool ServiceRunning(const Communication& communication) {
        return communication.service_thread_.joinable();
    }
    static std::vector<std::string> Topics(const Communication& communication) {
        return communication.Topics();
    }
    static size_t ObserverCount(const Communication& communication) {
        return communication.ObserverCount();
    }

    // The inner steps, as the session takes them.
    static int32_t Relogin(Communication& communication) { return communication.Relogin(); }
    static bool QueryDevices(Communication& communication, UserData* record) {
        return communication.QueryDevices(record);
    }
    static void StopService(Communication& communication) { communication.StopService(); }
    static bool ResubscribeAll(Communication& communication) {
        return communication.ResubscribeAll();
    }
    static const char* AddTopic(Communication& communication, const char* topic) {
        return communication.AddTopic(topic);
    }
    static void RemoveTopic(Communication& communication, const char* topic) {
        communication.RemoveTopic(topic);
    }
    static void ClearTopics(Communication& communication) { communication.ClearTopics(); }
    static void Notify(Communication& communication, const MqttMessage* message) {
        communication.Notify(message);
    }
    static void TakeLoginReply(Communication& communication, const LoginReply& reply) {
        communication.TakeLoginReply(reply);
    }
    static bool LoggedIn(const Communication& communication) {
        return communication.login_ok_ != 0;
    }
    static std::string Token(const Communication& communication) { return communication.token_; }
};

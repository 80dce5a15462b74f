// What the tests reach inside Communication's parts besides their public operations: the MQTT
// client record (to connect it to a broker of their own and drive it without the service
// thread), the inner steps of a session and read-outs of its state. The library itself uses
// none of these.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cloud/communication.h"
#include "cloud/connect_cause.h"
#include "platform/platform.h"

class CommunicationProbe {
public:
    static tarn_iot_mqtt_client* Client(Communication& communication) {
        return communication.session_.client();
    }
    static ServerSettings Settings(const Communication& communication) {
        return communication.account_.Settings();
    }
    static bool ServiceRunning(const Communication& communication) {
        return communication.session_.service_thread_.joinable();
    }
    static std::vector<std::string> Topics(const Communication& communication) {
        return communication.topics_.Topics();
    }
    static size_t ObserverCount(const Communication& communication) {
        return communication.topics_.ObserverCount();
    }

    // The inner steps, as the session takes them.
    static int32_t Relogin(Communication& communication) {
        return communication.account_.Relogin();
    }
    static bool QueryDevices(Communication& communication, UserData* record) {
        return communication.account_.QueryDevices(record);
    }
    static void StopService(Communication& communication) { communication.session_.StopService(); }
    // The service thread on a client the test connected itself.
    static bool StartService(Communication& communication) {
        ConnectCause cause;
        return communication.session_.StartService(&cause);
    }
    // Renews every stored topic and waits for the SUBACKs; true when none is missing.
    static bool ResubscribeAll(Communication& communication) {
        TopicTable& topics = communication.topics_;
        std::unique_lock<MqttLock> lock(communication.session_.lock());
        topics.RenewSubscriptions();
        communication.session_.AwaitSettled(
            lock,
            [&] {
                topics.CheckRenewals();
                return topics.renewals_.empty();
            },
            platform::NowMicros() + 10000000ULL);
        return topics.renewals_.empty() && topics.MissingCount() == 0;
    }
    static const char* AddTopic(Communication& communication, const char* topic) {
        return communication.topics_.AddTopic(topic);
    }
    static void RemoveTopic(Communication& communication, const char* topic) {
        communication.topics_.RemoveTopic(topic);
    }
    static void ClearTopics(Communication& communication) { communication.topics_.ClearTopics(); }
    static void Notify(Communication& communication, const MqttMessage* message) {
        communication.topics_.Notify(message);
    }
    static void TakeLoginReply(Communication& communication, const LoginReply& reply) {
        communication.account_.TakeLoginReply(reply);
    }
    static bool LoggedIn(const Communication& communication) {
        return communication.account_.login_ok_ != 0;
    }
    static std::string Token(const Communication& communication) {
        return communication.account_.token_;
    }
    // The session's publish window: packages in line, and packages in flight.
    static size_t PackagesInLine(Communication& communication) {
        std::lock_guard<MqttLock> guard(communication.session_.lock());
        return communication.session_.window_.waiting();
    }
    static size_t PackagesInFlight(Communication& communication) {
        std::lock_guard<MqttLock> guard(communication.session_.lock());
        return communication.session_.window_.in_flight();
    }
};

// The facade's own steps: a session's connect and take-down across the three parts.
#include "cloud/communication.h"

#include "cloud/connect_cause.h"
#include "log/logger.h"
#include "log/report.h"
#include "platform/library_lifetime.h"

Communication::Communication(ConfigSettings config)
    : config_(std::move(config)),
      reporter_{config_.diagnostics, nullptr},
      account_(config_, &reporter_),
      session_(config_, account_, &reporter_),
      topics_(session_) {
    // The log is made before this object is complete, so it is destroyed after it: the service
    // thread, which the session stops, may still write its last lines. What config.ini asks of
    // it applies from its first line on.
    Logger& log = Logger::Instance();
    log.Configure(config_.log);
    for (const std::string& complaint : config_.complaints) {
        log.Print(Logger::kError, "%s", complaint.c_str());
    }
    session_.SetRenewal(&topics_);
}

Communication::~Communication() {
    // The session's service thread uses the account and the topics: it ends first. When the
    // process ends, the system has ended it already, perhaps inside the MQTT lock: nothing may
    // wait for it then (the session's own destructor lets it go).
    if (!platform::ProcessExiting()) {
        session_.StopService();
    }
}

int32_t Communication::ConnectServer(const char* user_name, const char* password) {
    ConnectCause cause;
    int32_t result = ConnectSession(user_name, password, &cause);
    connect_cause_ = result == TARN_CONNECT_OK ? TARN_CAUSE_NONE : cause.Value();
    if (result != TARN_CONNECT_OK && session_.State() == TARN_SESSION_NONE) {
        // No session runs that could relogin or reconnect. The REST token stays: the account
        // stays logged in, and a device-list refresh uses it.
        account_.WipePassword();
        session_.WipeCredentials();
    }
    return result;
}

int32_t Communication::ConnectSession(const char* user_name, const char* password,
                                      ConnectCause* cause) {
    ServerSettings settings = account_.Settings();
    Logger::Instance().Print(Logger::kInfo, "Connect server %s:%d, %s:%d, %s",
                             settings.rest_host.c_str(), settings.rest_port,
                             settings.mqtt_host.c_str(), settings.mqtt_port,
                             config_.protocol.c_str());
    if (config_.protocol_refused) {
        Logger::Instance().Print(Logger::kError,
                                 "config.ini: protocol=%s is neither https nor http: nothing is "
                                 "sent (the password would go over plain TCP)",
                                 config_.refused_protocol.c_str());
        *cause = ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_LOCAL);
        return TARN_CONNECT_LOGIN_FAILED;
    }
    int32_t result = account_.Login(user_name != nullptr ? user_name : "",
                                    password != nullptr ? password : "", cause);
    if (result != TARN_CONNECT_OK) {
        return result;
    }
    if (account_.DeviceCount() == 0) {
        Logger::Instance().Print(Logger::kInfo, "No device, can not connect to mqtt server!");
        *cause = ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_NO_DEVICES);
        return TARN_CONNECT_NO_DEVICES;
    }
    if (!session_.Connect(cause)) {
        return TARN_CONNECT_MQTT_FAILED;
    }
    return session_.StartService(cause) ? TARN_CONNECT_OK : TARN_CONNECT_MQTT_FAILED;
}

void Communication::DisconnectServer() {
    Logger::Instance().Print(Logger::kInfo, "Disconnect server ...");
    // Topics of devices still open go in one exchange while the service thread still reads.
    topics_.UnsubscribeAll();
    session_.StopService();
    session_.SetState(TARN_SESSION_NONE);
    session_.Disconnect();
    session_.WipeCredentials();
    account_.Logout();
    account_.WipeSecrets();
    topics_.DetachAllObservers();
    topics_.ClearTopics();
}

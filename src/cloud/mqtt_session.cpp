// The MQTT session: the credential request, the MQTT connect and disconnect, and the service
// thread that keeps the session alive.
#include "cloud/mqtt_session.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "cloud/account_replies.h"
#include "cloud/connect_cause.h"
#include "cloud/json_text.h"
#include "cloud/rest_account.h"
#include "cloud/service_request.h"
#include "iot/iot_http.h"
#include "iot/iot_tls.h"
#include "iot/mqtt_client.h"
#include "log/logger.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kPacketTimeoutMs = 15000;
constexpr uint32_t kCommandTimeoutMs = 3000;
constexpr uint32_t kNetworkTimeoutMs = 10;
constexpr uint16_t kKeepAliveSeconds = 60;
constexpr uint32_t kLoopPauseMs = 10;
constexpr uint32_t kReinitPauseMs = 1000;

int32_t MqttInfoOnBody(iot_http_request* request) {
    MqttInfoReply* reply = static_cast<MqttInfoReply*>(request->user_data);
    return reply->OnPiece(reinterpret_cast<const char*>(request->body_data), request->body_len,
                          request->body_offset, request->content_length, request->body_last != 0);
}

void OnMqttDisconnected(tarn_iot_mqtt_client* client, void* data) {
    Logger::Instance().Print(Logger::kInfo, "mqtt disconnected callback.");
    if (client == nullptr || data == nullptr) {
        return;
    }
    if (client->auto_reconnect) {
        Logger::Instance().Print(Logger::kInfo,
                                 "auto reconnect is enabled, reconnecting attempt will start now");
        return;
    }
    Logger::Instance().Print(Logger::kInfo,
                             "auto reconnect not enabled. starting manual reconnect...");
    iot_status status = tarn_iot_mqtt_attempt_reconnect(client);
    if (status == IOT_ST_RECONNECTED) {
        Logger::Instance().Print(Logger::kInfo, "manual reconnect successful.");
    } else {
        Logger::Instance().Print(Logger::kInfo, "manual reconnect failed, ret=%d (%s)", status,
                                 iot_status_name(status));
    }
}

// Sleeps pause_ms in steps of at most one loop pause, so that a stop request is seen within
// one step. With until_clock, it ends early once pause_ms have passed on the replaceable clock
// that the client's timers run on (a test moves it ahead).
void SleepUnlessStopped(const std::atomic<int32_t>& stop_requested, uint32_t pause_ms,
                        bool until_clock = false) {
    const uint64_t due_us = platform::NowMicros() + static_cast<uint64_t>(pause_ms) * 1000;
    for (uint32_t slept = 0; slept < pause_ms && stop_requested == 0;) {
        if (until_clock && platform::NowMicros() >= due_us) {
            return;
        }
        uint32_t step = pause_ms - slept < kLoopPauseMs ? pause_ms - slept : kLoopPauseMs;
        platform::SleepMillis(step);
        slept += step;
    }
}

// The MQTT client id: "appuser:" and the account name, the service's own form; with unique set,
// ":" and eight lowercase hex digits drawn once per library load follow, so that several
// programs of one account each keep a session of their own, across their reconnections too.
std::string ClientId(const std::string& user_name, bool unique) {
    std::string id = "appuser:" + user_name;
    if (unique) {
        static const std::string suffix = [] {
            char digits[9];
            std::snprintf(digits, sizeof digits, "%08x", platform::RandomU32());
            return std::string(digits);
        }();
        id += ":" + suffix;
    }
    return id;
}

// The broker refuses the session's credentials (CONNACK 4 or 5): written with the code in
// words. True for such a refusal; nothing is written for another status.
bool LogCredentialRefusal(iot_status status) {
    if (status != IOT_E_CONNACK_CREDENTIALS && status != IOT_E_CONNACK_NOT_AUTHORIZED) {
        return false;
    }
    int code = 0;
    const char* words = mqtt_connack_refusal(status, &code);
    Logger::Instance().Print(Logger::kError,
                             "mqtt broker refused the session's credentials: CONNACK %d, %s", code,
                             words);
    return true;
}

}  // namespace

void MqttSession::OnMqttReconnecting(tarn_iot_mqtt_client*, void* data) {
    Logger::Instance().Print(Logger::kInfo, "MQTT will reconnect...");
    if (data == nullptr) {
        return;
    }
    int32_t result = static_cast<MqttSession*>(data)->account_.Relogin();
    if (result != TARN_CONNECT_OK) {
        Logger::Instance().Print(Logger::kError, "Login failed when mqtt reconnect, ret=%d",
                                 result);
    }
}

void MqttSession::ClientDeleter::operator()(tarn_iot_mqtt_client* client) const {
    // Releases the transport context an initialisation left behind.
    tarn_iot_mqtt_destroy(client);
    delete client;
}

// About 1 MiB with both packet buffers: on the heap, zero-filled, initialised at connect.
MqttSession::MqttSession(const ConfigSettings& config, RestAccount& account,
                         const iot_reporter* reporter)
    : config_(config), account_(account), reporter_(reporter), client_(new tarn_iot_mqtt_client()) {
    mqtt_info_.Reset();
}

MqttSession::~MqttSession() {
    stop_requested_ = 1;
    if (platform::ProcessExiting()) {
        // The system has already ended every other thread, possibly inside a lock or a
        // client call: nothing may wait for the service thread or touch what it used. The
        // process ends and takes the memory with it.
        if (service_thread_.joinable()) {
            service_thread_.detach();
        }
        (void)client_.release();
    } else {
        // The thread uses the client record and the rest of this object: it ends before either
        // goes. It notices the flag within one yield (or one connect attempt).
        StopService();
    }
}

bool MqttSession::StartService(ConnectCause* cause) {
    std::lock_guard<std::mutex> guard(service_thread_lock_);
    if (service_thread_.joinable()) {
        stop_requested_ = 1;
        service_thread_.join();
        service_reference_.Release();
    }
    stop_requested_ = 0;
    // Before the thread starts, so that a loss it sees at once is not overwritten.
    state_ = TARN_SESSION_UP;
    service_reference_.Acquire();
    try {
        service_thread_ = std::thread(&MqttSession::ServiceLoop, this);
    } catch (const std::system_error& error) {
        service_reference_.Release();
        state_ = TARN_SESSION_NONE;
        Logger::Instance().Print(Logger::kError, "service thread failed to start: %s",
                                 error.what());
        *cause = ConnectCause(TARN_CAUSE_AT_BROKER, TARN_CAUSE_LOCAL);
        return false;
    }
    return true;
}

void MqttSession::StopService() {
    std::lock_guard<std::mutex> guard(service_thread_lock_);
    stop_requested_ = 1;
    if (service_thread_.joinable() && service_thread_.get_id() != std::this_thread::get_id()) {
        service_thread_.join();
        // Only now, outside any unload processing, may the library go.
        service_reference_.Release();
    }
}

bool MqttSession::RequestMqttInfo(ConnectCause* cause) {
    std::lock_guard<MqttLock> mqtt_guard(mqtt_lock_);
    account_.FillCredentialRequest(&mqtt_info_);
    if (mqtt_info_.device_count == 0) {
        mqtt_info_.Reset();
        *cause = ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_NO_DEVICES);
        return false;
    }

    std::string body;
    bool built = BuildMqttInfoBody(mqtt_info_, &body);
    // The request texts are needed only for the body; the password leaves memory at once.
    WipeText(&mqtt_info_.username);
    WipeText(&mqtt_info_.password);
    mqtt_info_.devids.clear();
    mqtt_info_.devtypes.clear();
    if (!built) {
        Logger::Instance().Print(Logger::kError, "mqtt info request body too long!");
        *cause = ConnectCause(TARN_CAUSE_AT_CREDENTIALS, TARN_CAUSE_LOCAL);
        return false;
    }

    ServerSettings settings = account_.Settings();
    MqttInfoReply reply(&mqtt_info_, reporter_);
    iot_http_request request =
        ServiceRequest(ServiceEndpoint::kCredentials, settings, config_, reporter_, "/v1/userLogin",
                       nullptr, MqttInfoOnBody, &reply);
    ConnectCause transport;
    int32_t status = SendRequest(&request, body.data(), static_cast<uint32_t>(body.size()),
                                 "application/json", TARN_CAUSE_AT_CREDENTIALS, &transport);
    WipeText(&body);
    WipeReplyCookie(&request);

    int32_t http_status = request.status_code;
    if (status == IOT_OK && http_status == 200 && reply.parsed()) {
        return true;
    }
    int32_t transport_status = 0;  // the status the log line gives, for a transport failure
    if (http_status != 0 && http_status != 200) {
        // The endpoint checks the account again: 401 and 403 are its refusals.
        *cause = http_status == 401 || http_status == 403
                     ? ConnectCause(TARN_CAUSE_AT_CREDENTIALS, TARN_CAUSE_LOGIN_REFUSED, 0,
                                    "HTTP status " + std::to_string(http_status))
                     : ConnectCause(TARN_CAUSE_AT_CREDENTIALS, TARN_CAUSE_HTTP_STATUS,
                                    static_cast<uint32_t>(http_status) & 0xFFFFU);
    } else if (reply.aborted() || (status == IOT_OK && !reply.parsed())) {
        *cause = ConnectCause(TARN_CAUSE_AT_CREDENTIALS, TARN_CAUSE_BAD_REPLY, 0,
                              "not the credential reply");
    } else {
        *cause = transport;
        transport_status = status;
    }
    LogCause("mqtt info request", settings.mqtt_host, settings.mqtt_port, transport_status, *cause);
    return false;
}

bool MqttSession::Connect(ConnectCause* cause) {
    ConnectCause unasked;
    if (cause == nullptr) {
        cause = &unasked;
    }
    std::lock_guard<MqttLock> guard(mqtt_lock_);
    tarn_iot_mqtt_client* client = client_.get();
    if (tarn_iot_mqtt_is_client_connected(client)) {
        Disconnect();
    }
    mqtt_info_.Reset();
    if (!RequestMqttInfo(cause)) {
        Logger::Instance().Print(Logger::kError, "Fail to get mqtt info from auth server!");
        return false;
    }

    broker_host_ = mqtt_info_.host;
    uint16_t broker_port = static_cast<uint16_t>(mqtt_info_.port & 0xFFFF);
    if (broker_host_.empty() || (!config_.mqtt_tls && broker_port == 0)) {
        Logger::Instance().Print(Logger::kError,
                                 "the mqtt info names no broker (host \"%s\", port %d)!",
                                 broker_host_.c_str(), mqtt_info_.port);
        *cause =
            ConnectCause(TARN_CAUSE_AT_CREDENTIALS, TARN_CAUSE_BAD_REPLY, 0, "names no broker");
        return false;
    }
    if (config_.mqtt_tls) {
        // Never the plain port instead: the MQTT password would cross the network readable.
        if (mqtt_info_.sslport <= 0 || mqtt_info_.sslport > UINT16_MAX) {
            Logger::Instance().Print(Logger::kError,
                                     "mqtt_tls is on, but the mqtt info names no usable sslport "
                                     "(%d): no mqtt connection without TLS!",
                                     mqtt_info_.sslport);
            *cause = ConnectCause(TARN_CAUSE_AT_CREDENTIALS, TARN_CAUSE_BAD_REPLY, 0,
                                  "names no TLS port (sslport)");
            return false;
        }
        broker_port = static_cast<uint16_t>(mqtt_info_.sslport);
        Logger::Instance().Print(Logger::kInfo, "mqtt over TLS to %s:%d", broker_host_.c_str(),
                                 broker_port);
    } else if (mqtt_info_.sslport > 0 && mqtt_info_.sslport <= UINT16_MAX) {
        // The MQTT token crosses the network readable although the broker offers TLS.
        Logger::Instance().Print(Logger::kInfo,
                                 "mqtt in the clear to %s:%d: the broker offers TLS on port %d, "
                                 "mqtt_tls=1 in config.ini would encrypt the session",
                                 broker_host_.c_str(), broker_port, mqtt_info_.sslport);
    }
    // The client is handed its transport: plain, or TLS stacked on plain, both waiting
    // kNetworkTimeoutMs at most for the first byte of a packet.
    iot_network network{};
    iot_status status =
        iot_socket_network_init(&network, broker_host_.c_str(), broker_port, kNetworkTimeoutMs);
    network.reporter = reporter_;
    if (status == IOT_OK && config_.mqtt_tls) {
        iot_network tcp = network;
        status = iot_tls_network_init_on(&network, &tcp, config_.ca_file.c_str());
    }
    tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
    params.auto_reconnect = 0;
    params.packet_timeout_ms = kPacketTimeoutMs;
    params.command_timeout_ms = kCommandTimeoutMs;
    params.disconnect_handler = OnMqttDisconnected;
    params.disconnect_handler_data = this;
    params.reconnecting_handler = MqttSession::OnMqttReconnecting;
    params.reconnecting_handler_data = this;
    params.network = &network;
    params.reporter = reporter_;
    if (status == IOT_OK) {
        status = tarn_iot_mqtt_init(client, &params);
    }
    if (network.context != nullptr) {
        network.ops.destroy(&network);  // not taken over
    }
    if (status != IOT_OK) {
        Logger::Instance().Print(Logger::kError, "tarn_iot_mqtt_init returned error : %d (%s) ",
                                 status, iot_status_name(status));
        *cause = ConnectCause(TARN_CAUSE_AT_BROKER, TARN_CAUSE_LOCAL);
        return false;
    }

    connect_client_id_ = ClientId(account_.UserName(), config_.unique_client_id);
    connect_user_ = account_.Owner();
    SetSecretText(&connect_password_, mqtt_info_.token);
    if (connect_client_id_.size() > UINT16_MAX || connect_user_.size() > UINT16_MAX ||
        connect_password_.size() > UINT16_MAX) {
        Logger::Instance().Print(Logger::kError, "mqtt connect texts too long!");
        *cause = ConnectCause(TARN_CAUSE_AT_BROKER, TARN_CAUSE_LOCAL);
        return false;
    }
    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    options.protocol_level = MQTT_PROTOCOL_LEVEL_311;
    options.client_id = connect_client_id_.c_str();
    options.client_id_len = static_cast<uint16_t>(connect_client_id_.size());
    options.keep_alive_s = kKeepAliveSeconds;
    options.clean_session = 1;
    options.will_flag = 0;
    options.username = connect_user_.c_str();
    options.username_len = static_cast<uint16_t>(connect_user_.size());
    options.password = mqtt_info_.has_token ? connect_password_.c_str() : nullptr;
    options.password_len =
        mqtt_info_.has_token ? static_cast<uint16_t>(connect_password_.size()) : 0;

    Logger::Instance().Print(Logger::kInfo, "mqtt connecting...");
    status = tarn_iot_mqtt_connect(client, &options);
    if (status != IOT_OK) {
        // "connect to <host>:<port> failed, ret=<status> (<name>): <cause>"
        *cause = BrokerCause(&client->network, status);
        LogCause("connect", broker_host_, broker_port, status, *cause);
        return false;
    }
    status = tarn_iot_mqtt_set_auto_reconnect(client, true);
    if (status != IOT_OK) {
        Logger::Instance().Print(Logger::kError,
                                 "unable to set auto reconnect to true, ret=%d (%s)", status,
                                 iot_status_name(status));
        *cause = ConnectCause(TARN_CAUSE_AT_BROKER, TARN_CAUSE_LOCAL);
        return false;
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt connect success.");
    return true;
}

bool MqttSession::Disconnect() {
    std::lock_guard<MqttLock> guard(mqtt_lock_);
    if (!tarn_iot_mqtt_is_client_connected(client_.get())) {
        return false;
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt disconnecting...");
    iot_status status = tarn_iot_mqtt_disconnect(client_.get());
    if (status == IOT_OK) {
        Logger::Instance().Print(Logger::kInfo, "mqtt disconnected.");
        return true;
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt disconnect failed, ret=%d (%s)", status,
                             iot_status_name(status));
    return false;
}

void MqttSession::WipeCredentials() {
    std::lock_guard<MqttLock> guard(mqtt_lock_);
    WipeText(&connect_password_);
    mqtt_info_.Reset();
}

bool MqttSession::Publish(const char* topic, const uint8_t* payload, uint32_t payload_len) {
    if (topic == nullptr) {
        return false;
    }
    Logger::Instance().Print(Logger::kTraffic, "publish topic: %s, dataLen=%u", topic, payload_len);
    size_t topic_len = std::strlen(topic);
    if (topic_len == 0 || topic_len > UINT16_MAX) {
        Logger::Instance().Print(Logger::kInfo, "publish topic: %s failed, ret=%d (%s)", topic,
                                 IOT_E_NULL_ARG, iot_status_name(IOT_E_NULL_ARG));
        return false;
    }
    static const uint8_t kNoPayload[1] = {0};
    tarn_iot_mqtt_message message;
    std::memset(&message, 0, sizeof message);
    message.qos = 1;
    message.retained = 0;
    message.payload = payload != nullptr ? payload : kNoPayload;
    message.payload_len = payload != nullptr ? payload_len : 0;
    iot_status status;
    {
        std::lock_guard<MqttLock> guard(mqtt_lock_);
        status =
            tarn_iot_mqtt_publish(client_.get(), topic, static_cast<uint16_t>(topic_len), &message);
    }
    if (status != IOT_OK) {
        Logger::Instance().Print(Logger::kInfo, "publish topic: %s failed, ret=%d (%s)", topic,
                                 status, iot_status_name(status));
        return false;
    }
    return true;
}

void MqttSession::SendPackages(const char* topic, OutboundPackage* packages, size_t count,
                               const UnconfirmedFrames&, std::unique_lock<std::mutex>& order) {
    for (size_t index = 0; index < count; ++index) {
        OutboundPackage& package = packages[index];
        bool published =
            Publish(topic, package.bytes.data(), static_cast<uint32_t>(package.bytes.size()));
        package.outcome = published ? PackageOutcome::kConfirmed : PackageOutcome::kNotSent;
    }
    order.unlock();
}

void MqttSession::ServiceLoop() {
    while (stop_requested_ == 0) {
        iot_status status;
        uint32_t packets = 0;
        uint32_t reconnect_due_ms = 0;
        {
            // The lines of the packages of one yield go to disk together, after the lock.
            Logger::Batch lines;
            mqtt_lock_.LockBehindWaiters();
            std::lock_guard<MqttLock> guard(mqtt_lock_, std::adopt_lock);
            status = tarn_iot_mqtt_yield_counted(client_.get(), &packets);
            if (status == IOT_ST_RECONNECT_PENDING) {
                reconnect_due_ms = tarn_iot_mqtt_reconnect_due_ms(client_.get());
            }
            state_ = tarn_iot_mqtt_is_client_connected(client_.get()) ? TARN_SESSION_UP
                                                                      : TARN_SESSION_LOST;
        }
        if (status == IOT_ST_RECONNECT_PENDING) {
            // The client's back-off timer decides when to try: sleep until then, with no lock.
            SleepUnlessStopped(stop_requested_, reconnect_due_ms, true);
            continue;
        }
        // An automatic attempt the broker refused for its credentials: new ones at once.
        bool refused = LogCredentialRefusal(status);
        if (status == IOT_ST_RECONNECTED) {
            Logger::Instance().Print(Logger::kInfo, "mqtt reconnected.");
        } else if (status != IOT_OK && !refused) {
            if (yield_throttle_.ShouldReport(status, platform::TickCountMillis())) {
                Logger::Instance().Print(Logger::kError,
                                         "tarn_iot_mqtt_yield_once error, ret=%d (%s)", status,
                                         iot_status_name(status));
            }
        }
        if (status == IOT_E_RECONNECT_GAVE_UP || refused) {
            Logger::Instance().Print(Logger::kInfo, "mqtt reconnect failed! reinit mqtt ... ");
            if (refused) {
                // Still at most one attempt per second: the refused one was just now.
                SleepUnlessStopped(stop_requested_, kReinitPauseMs, true);
            }
            while (stop_requested_ == 0) {
                if (Connect()) {
                    if (renewal_ != nullptr) {
                        renewal_->RenewSubscriptions();
                    }
                    break;
                }
                SleepUnlessStopped(stop_requested_, kReinitPauseMs);
            }
        }
        // Work-conserving: a yield that handled packets is followed by the next at once (the
        // broker drops what a subscriber that pauses cannot take); only one that found nothing
        // pauses, which keeps an idle session cheap.
        if (packets == 0) {
            platform::SleepMillis(kLoopPauseMs);
        }
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt loop exit.");
}

// How the session reaches its broker: the credential request, the choice of the broker's port,
// the transport, the CONNECT options, and a connection made without the MQTT lock that is then
// handed to the client.
#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/connect_cause.h"
#include "cloud/json_text.h"
#include "cloud/mqtt_session.h"
#include "cloud/rest_account.h"
#include "cloud/service_request.h"
#include "iot/iot_http.h"
#include "iot/iot_tls.h"
#include "iot/mqtt_client.h"
#include "log/logger.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kCommandTimeoutMs = 3000;
constexpr uint32_t kNetworkTimeoutMs = 10;
constexpr uint16_t kKeepAliveSeconds = 60;

int32_t MqttInfoOnBody(iot_http_request* request) {
    MqttInfoReply* reply = static_cast<MqttInfoReply*>(request->user_data);
    return reply->OnPiece(reinterpret_cast<const char*>(request->body_data), request->body_len,
                          request->body_offset, request->content_length, request->body_last != 0);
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

// The broker refuses the session's credentials (CONNACK 4 or 5).
bool RefusesCredentials(iot_status status) {
    return status == IOT_E_CONNACK_CREDENTIALS || status == IOT_E_CONNACK_NOT_AUTHORIZED;
}

// The broker could not be reached at all: no connection, no TLS session, no answer to CONNECT.
bool Unreachable(const iot_network& network, iot_status status) {
    return network.connect_failure != IOT_CONNECT_FAILURE_NONE || status == IOT_E_TCP_CONNECT ||
           status == IOT_E_TLS_CONNECT || status == IOT_E_UNKNOWN_HOST ||
           status == IOT_E_HOST_CONNECT;
}

}  // namespace

bool MqttSession::RequestMqttInfo(ConnectCause* cause) {
    mqtt_info_.Reset();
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
    request.stop = &stop_requested_;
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

bool MqttSession::ChooseBroker(BrokerTarget* target, ConnectCause* cause) {
    target->host = mqtt_info_.host;
    target->port = static_cast<uint16_t>(mqtt_info_.port & 0xFFFF);
    const bool tls_port = mqtt_info_.sslport > 0 && mqtt_info_.sslport <= UINT16_MAX;
    if (target->host.empty() || (!config_.mqtt_tls && target->port == 0)) {
        Logger::Instance().Print(Logger::kError,
                                 "the mqtt info names no broker (host \"%s\", port %d)!",
                                 target->host.c_str(), mqtt_info_.port);
        *cause =
            ConnectCause(TARN_CAUSE_AT_CREDENTIALS, TARN_CAUSE_BAD_REPLY, 0, "names no broker");
        return false;
    }
    if (!config_.mqtt_tls) {
        if (tls_port) {
            // The MQTT token crosses the network readable although the broker offers TLS.
            Logger::Instance().Print(Logger::kInfo,
                                     "mqtt in the clear to %s:%d: the broker offers TLS on port "
                                     "%d, mqtt_tls=1 in config.ini would encrypt the session",
                                     target->host.c_str(), target->port, mqtt_info_.sslport);
        }
        return true;
    }
    // Never the plain port instead: the MQTT password would cross the network readable.
    if (!tls_port) {
        Logger::Instance().Print(Logger::kError,
                                 "mqtt_tls is on, but the mqtt info names no usable sslport "
                                 "(%d): no mqtt connection without TLS!",
                                 mqtt_info_.sslport);
        *cause = ConnectCause(TARN_CAUSE_AT_CREDENTIALS, TARN_CAUSE_BAD_REPLY, 0,
                              "names no TLS port (sslport)");
        return false;
    }
    target->port = static_cast<uint16_t>(mqtt_info_.sslport);
    Logger::Instance().Print(Logger::kInfo, "mqtt over TLS to %s:%d", target->host.c_str(),
                             target->port);
    return true;
}

iot_status MqttSession::MakeTransport(const BrokerTarget& target, iot_network* network) {
    // Plain, or TLS stacked on plain, both waiting kNetworkTimeoutMs at most for the first byte
    // of a packet.
    iot_status status =
        iot_socket_network_init(network, target.host.c_str(), target.port, kNetworkTimeoutMs);
    network->reporter = reporter_;
    if (status == IOT_OK && config_.mqtt_tls) {
        iot_network tcp = *network;
        *network = iot_network{};
        status = iot_tls_network_init_on(network, &tcp, config_.ca_file.c_str());
        if (status != IOT_OK && tcp.context != nullptr) {
            tcp.ops.destroy(&tcp);
        }
    }
    // A stop of the session (a disconnect, the library's unload) ends a connect that waits for
    // a silent broker within a moment.
    network->stop = &stop_requested_;
    return status;
}

bool MqttSession::PrepareConnect(ConnectCause* cause) {
    connect_client_id_ = ClientId(account_.UserName(), config_.unique_client_id);
    connect_user_ = account_.Owner();
    SetSecretText(&connect_password_, mqtt_info_.token);
    has_password_ = mqtt_info_.has_token;
    if (connect_client_id_.size() > UINT16_MAX || connect_user_.size() > UINT16_MAX ||
        connect_password_.size() > UINT16_MAX) {
        Logger::Instance().Print(Logger::kError, "mqtt connect texts too long!");
        *cause = ConnectCause(TARN_CAUSE_AT_BROKER, TARN_CAUSE_LOCAL);
        return false;
    }
    return true;
}

iot_status MqttSession::OpenAndAdopt(const BrokerTarget& target, ConnectCause* cause,
                                     iot_network* failed) {
    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    options.protocol_level = MQTT_PROTOCOL_LEVEL_311;
    options.client_id = connect_client_id_.c_str();
    options.client_id_len = static_cast<uint16_t>(connect_client_id_.size());
    options.keep_alive_s = kKeepAliveSeconds;
    options.clean_session = 1;
    options.will_flag = 0;
    options.username = connect_user_.c_str();
    options.username_len = static_cast<uint16_t>(connect_user_.size());
    options.password = has_password_ ? connect_password_.c_str() : nullptr;
    options.password_len = has_password_ ? static_cast<uint16_t>(connect_password_.size()) : 0;

    iot_network network{};
    iot_status status = MakeTransport(target, &network);
    if (status != IOT_OK) {
        Logger::Instance().Print(Logger::kError, "mqtt transport for %s:%d not made, ret=%d (%s)",
                                 target.host.c_str(), target.port, status, iot_status_name(status));
        *cause = ConnectCause(TARN_CAUSE_AT_BROKER, TARN_CAUSE_LOCAL);
        return status;
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt connecting to %s:%d...", target.host.c_str(),
                             target.port);
    // The broker's answer may take seconds: no lock is held meanwhile.
    status = tarn_iot_mqtt_open_connection(&network, &options, kCommandTimeoutMs, nullptr);
    if (status == IOT_OK) {
        std::lock_guard<MqttLock> guard(mqtt_lock_);
        status = tarn_iot_mqtt_adopt_connection(client_.get(), &network, &options);
    }
    if (status == IOT_OK) {
        Logger::Instance().Print(Logger::kInfo, "mqtt connect success.");
    }
    if (status != IOT_OK) {
        // "connect to <host>:<port> failed, ret=<status> (<name>): <cause>"
        *cause = BrokerCause(&network, status);
        LogCause("connect", target.host, target.port, status, *cause);
        if (failed != nullptr) {
            failed->connect_failure = network.connect_failure;
        }
    }
    if (network.context != nullptr) {
        network.ops.destroy(&network);  // not taken over
    }
    return status;
}

iot_status MqttSession::ConnectFresh(bool relogin, ConnectCause* cause) {
    if (relogin) {
        int32_t result = account_.Relogin(&stop_requested_);
        if (result != TARN_CONNECT_OK) {
            Logger::Instance().Print(Logger::kError, "Login failed when mqtt reconnect, ret=%d",
                                     result);
        }
    }
    BrokerTarget target;
    if (!RequestMqttInfo(cause)) {
        Logger::Instance().Print(Logger::kError, "Fail to get mqtt info from auth server!");
        return IOT_E_FAIL;
    }
    if (!ChooseBroker(&target, cause) || !PrepareConnect(cause)) {
        return IOT_E_FAIL;
    }
    iot_status status = OpenAndAdopt(target, cause);
    if (status == IOT_OK) {
        broker_ = target;
    }
    return status;
}

bool MqttSession::Connect(ConnectCause* cause) {
    ConnectCause unasked;
    if (cause == nullptr) {
        cause = &unasked;
    }
    // A connect starts a session afresh: the service thread of an earlier one ends first, and
    // its stop does not apply to this one.
    StopService();
    stop_requested_ = 0;
    Disconnect();
    policy_.Reset();
    if (ConnectFresh(false, cause) != IOT_OK) {
        return false;
    }
    std::lock_guard<MqttLock> guard(mqtt_lock_);
    policy_.Connected(platform::NowMicros() / 1000);
    return true;
}

iot_status MqttSession::AttemptReconnect(ConnectCause* cause, bool* relogged) {
    Logger::Instance().Print(Logger::kInfo, "MQTT will reconnect...");
    // The broker of this session first, with the credentials it has: no REST exchange for a
    // broker that is back.
    iot_network probe{};
    iot_status status = IOT_E_FAIL;
    if (!broker_.host.empty()) {
        status = OpenAndAdopt(broker_, cause, &probe);
    }
    if (status == IOT_OK) {
        return status;
    }
    if (RefusesCredentials(status)) {
        int code = 0;
        const char* words = mqtt_connack_refusal(status, &code);
        Logger::Instance().Print(Logger::kError,
                                 "mqtt broker refused the session's credentials: CONNACK %d, %s",
                                 code, words);
    } else if (!broker_.host.empty() && !Unreachable(probe, status)) {
        return status;  // it answered, then failed: the same credentials may serve next time
    }
    // Refused credentials, or no broker there: log in again, ask for new credentials (which
    // may name another broker) and try that at once.
    Logger::Instance().Print(Logger::kInfo, "mqtt reconnect failed! reinit mqtt ... ");
    *relogged = true;
    return ConnectFresh(true, cause);
}

#include "cloud/connect_cause.h"

#include <cstdio>

#include "iot/iot_tls.h"
#include "iot/mqtt_codec.h"
#include "log/logger.h"

namespace {

// The words of a reason in the log; HTTP_STATUS and BROKER_REFUSED add their number.
const char* Words(uint32_t reason) {
    switch (reason) {
        case TARN_CAUSE_NOT_RESOLVED:
            return "name not resolved";
        case TARN_CAUSE_REFUSED:
            return "connection refused";
        case TARN_CAUSE_TIMED_OUT:
            return "connection timed out";
        case TARN_CAUSE_UNREACHABLE:
            return "no connection (host unreachable)";
        case TARN_CAUSE_CA_FILE:
            return "trusted CAs not loaded, nothing contacted";
        case TARN_CAUSE_TLS_HANDSHAKE:
            return "TLS handshake failed";
        case TARN_CAUSE_CERTIFICATE:
            return "certificate not verified";
        case TARN_CAUSE_NO_REPLY:
            return "no whole reply";
        case TARN_CAUSE_HTTP_STATUS:
            return "not the service's answer";
        case TARN_CAUSE_BAD_REPLY:
            return "not the service's reply";
        case TARN_CAUSE_LOGIN_REFUSED:
            return "login refused by the service";
        case TARN_CAUSE_BROKER_REFUSED:
            return "refused by the broker";
        case TARN_CAUSE_NO_DEVICES:
            return "the account has no devices";
        case TARN_CAUSE_LOCAL:
            return "failure inside the library";
        default:
            return "unknown cause";
    }
}

// Startup, socket and setup failures all become TARN_CAUSE_LOCAL. TARN_CAUSE_NONE, also the result
// for a value outside the enumeration, tells TransportCause to judge by the status instead.
uint32_t ReasonOf(iot_connect_failure failure) {
    switch (failure) {
        case IOT_CONNECT_FAILURE_NOT_RESOLVED:
            return TARN_CAUSE_NOT_RESOLVED;
        case IOT_CONNECT_FAILURE_REFUSED:
            return TARN_CAUSE_REFUSED;
        case IOT_CONNECT_FAILURE_TIMED_OUT:
            return TARN_CAUSE_TIMED_OUT;
        case IOT_CONNECT_FAILURE_UNREACHABLE:
            return TARN_CAUSE_UNREACHABLE;
        case IOT_CONNECT_FAILURE_CA_FILE:
            return TARN_CAUSE_CA_FILE;
        case IOT_CONNECT_FAILURE_HANDSHAKE:
            return TARN_CAUSE_TLS_HANDSHAKE;
        case IOT_CONNECT_FAILURE_CERTIFICATE:
            return TARN_CAUSE_CERTIFICATE;
        case IOT_CONNECT_FAILURE_STARTUP:
        case IOT_CONNECT_FAILURE_NO_SOCKET:
        case IOT_CONNECT_FAILURE_SETUP:
            return TARN_CAUSE_LOCAL;
        case IOT_CONNECT_FAILURE_NONE:
            break;
    }
    return TARN_CAUSE_NONE;
}

}  // namespace

uint32_t ConnectCause::Value() const {
    // place is masked but not shifted, so it must already sit in bits 8 to 15. For HTTP status 404
    // (0x194) the upper half becomes 0x0194; a number above 65535 would lose its high bits.
    return (reason & 0xFFU) | (place & 0xFF00U) | ((number & 0xFFFFU) << 16);
}

ConnectCause TransportCause(iot_network* network, int32_t status, uint32_t place) {
    if (status == IOT_OK) {
        return ConnectCause();
    }
    uint32_t reason = network != nullptr ? ReasonOf(network->connect_failure) : TARN_CAUSE_NONE;
    if (reason == TARN_CAUSE_NONE) {
        // Connected: what went wrong came after, or was the request's own.
        switch (status) {
            case IOT_E_RX_LENGTH:
                reason = TARN_CAUSE_BAD_REPLY;
                break;
            case IOT_E_WAIT_TIMEOUT:
                // The exchange ran past its bound (a reply trickled, or its owner stopped it).
                return ConnectCause(place, TARN_CAUSE_TIMED_OUT, 0, "the exchange ran out of time");
            case IOT_E_FAIL:
            case IOT_E_NULL_ARG:
            case IOT_E_TX_BUFFER_SMALL:
                reason = TARN_CAUSE_LOCAL;
                break;
            default:
                reason = TARN_CAUSE_NO_REPLY;
                break;
        }
    }
    char words[320];
    std::string detail;
    if (iot_tls_failure_report(network, words, sizeof words)) {
        detail = words;
    }
    return ConnectCause(place, reason, 0, detail);
}

ConnectCause BrokerCause(iot_network* network, int32_t status) {
    // The range test needs the CONNACK statuses to be consecutive, with NOT_AUTHORIZED the lowest
    // and UNKNOWN the highest.
    if (status >= IOT_E_CONNACK_NOT_AUTHORIZED && status <= IOT_E_CONNACK_UNKNOWN) {
        // The code and the protocol's words for it ("not authorized"); 0 above 5.
        int code = 0;
        const char* words = mqtt_connack_refusal(static_cast<iot_status>(status), &code);
        return ConnectCause(TARN_CAUSE_AT_BROKER, TARN_CAUSE_BROKER_REFUSED,
                            static_cast<uint32_t>(code), words);
    }
    return TransportCause(network, status, TARN_CAUSE_AT_BROKER);
}

int32_t SendRequest(iot_http_request* request, const char* body, uint32_t body_len,
                    const char* content_type, uint32_t place, ConnectCause* transport_cause) {
    iot_network network{};
    int32_t status = iot_http_network_init(&network, request);
    if (status != IOT_OK) {
        if (transport_cause != nullptr) {
            *transport_cause = ConnectCause(place, TARN_CAUSE_LOCAL);
        }
        return status;
    }
    status = iot_http_send_over(&network, request, body, body_len, content_type);
    // Must come before destroy, because TransportCause reads the record. On success this
    // overwrites the caller's cause with an empty one.
    if (transport_cause != nullptr) {
        *transport_cause = TransportCause(&network, status, place);
    }
    network.ops.destroy(&network);
    return status;
}

std::string HostPort(const std::string& host, uint16_t port) {
    // host[0] is read only after a colon was found, so an empty host is never indexed. A host
    // already in brackets stays as it is: "[::1]" with 443 gives "[::1]:443", not a second pair.
    bool ipv6 = host.find(':') != std::string::npos && host[0] != '[';
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void LogCause(const char* what, const std::string& host, uint16_t port, int32_t status,
              const ConnectCause& cause) {
    // Number first, detail last: CONNACK code 5 with the detail "not authorized" becomes "refused
    // by the broker (CONNACK 5): not authorized".
    std::string words = Words(cause.reason);
    if (cause.reason == TARN_CAUSE_HTTP_STATUS) {
        words = "HTTP status " + std::to_string(cause.number) + ", " + words;
    } else if (cause.reason == TARN_CAUSE_BROKER_REFUSED) {
        words += " (CONNACK " + std::to_string(cause.number) + ")";
    }
    if (!cause.detail.empty()) {
        words += ": " + cause.detail;
    }
    std::string server = HostPort(host, port);
    if (status != 0) {
        Logger::Instance().Print(Logger::kError, "%s to %s failed, ret=%d (%s): %s", what,
                                 server.c_str(), status, iot_status_name(status), words.c_str());
    } else {
        Logger::Instance().Print(Logger::kError, "%s to %s failed: %s", what, server.c_str(),
                                 words.c_str());
    }
}

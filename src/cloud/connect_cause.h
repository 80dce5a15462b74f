// Why a connect failed, found where it failed and told twice: as the value the host reads
// through TCAN_GetReference (TARN_REF_CONNECT_CAUSE) and as an [ERR] line of cloud.log, for
// example
//   login to localhost:443 failed, ret=-24 (IOT_E_HOST_CONNECT): connection refused
//   login to localhost:8143 failed: HTTP status 404, not the service's answer
//   connect to 127.0.0.1:8883 failed, ret=-4 (IOT_E_TLS_CONNECT): certificate not verified:
//   unable to get local issuer certificate
//   login to localhost:443 failed, ret=-4 (IOT_E_TLS_CONNECT): connection timed out: no answer
//   to the TLS handshake within 10 s
#pragma once

#include <cstdint>
#include <string>

#include "iot/iot_http.h"
#include "tarncloud.h"

struct ConnectCause {
    uint32_t reason = TARN_CAUSE_NONE;  // TARN_CAUSE_*
    uint32_t place = 0;                 // TARN_CAUSE_AT_*
    uint32_t number = 0;                // the HTTP status, the CONNACK return code
    std::string detail;  // more words for the log: the TLS back end's reason, what a reply lacks

    ConnectCause() = default;
    ConnectCause(uint32_t at, uint32_t why, uint32_t with_number = 0, std::string words = {})
        : reason(why), place(at), number(with_number), detail(std::move(words)) {}

    bool failed() const { return reason != TARN_CAUSE_NONE; }
    // As the reference reports it: reason | place | number << 16.
    uint32_t Value() const;
};

// Why an exchange over network (a plain or TLS record, or a test's own) ended with status:
// the transport's account of its connect (with the TLS back end's words), else a reply that
// never came whole. A body callback's own abort is its caller's to judge. No cause for IOT_OK.
ConnectCause TransportCause(iot_network* network, int32_t status, uint32_t place);

// Why a connect to the broker failed: the broker's CONNACK refusal, or the transport's failure.
ConnectCause BrokerCause(iot_network* network, int32_t status);

// One request over the transport iot_http_send would make for it (iot_http_network_init), with
// the transport's cause of a failure in *transport_cause (when given). Results as iot_http_send.
int32_t SendRequest(iot_http_request* request, const char* body, uint32_t body_len,
                    const char* content_type, uint32_t place, ConnectCause* transport_cause);

// "host:port", an IPv6 address in brackets ("[::1]:443").
std::string HostPort(const std::string& host, uint16_t port);

// Writes the [ERR] line of a failed exchange with the server at host and port:
//   "<what> to <host:port> failed, ret=<status> (<status name>): <words>[: <detail>]"
// or, when status is 0 (the exchange completed, its answer did not serve),
//   "<what> to <host:port> failed: <words>[: <detail>]".
void LogCause(const char* what, const std::string& host, uint16_t port, int32_t status,
              const ConnectCause& cause);

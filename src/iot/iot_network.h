// The byte-stream transport that the HTTP and MQTT clients talk to: one record carrying an
// operation table, the server address and a private context. Two variants fill it: plain
// sockets (iot_socket_network_init) and TLS over mbedtls stacked on a plain record
// (iot_tls_network_init, or iot_tls_network_init_on in iot_tls.h). The clients are handed a
// record by their owner; tests hand them one of their own (an in-memory one).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "iot/iot_status.h"
#include "iot/iot_timer.h"
#include "log/report.h"

typedef struct iot_network iot_network;

// Why the last connect of a record failed, as far as its transport can tell. A variant stacked
// on another (TLS on plain) passes the lower one's reason up.
typedef enum iot_connect_failure {
    IOT_CONNECT_FAILURE_NONE = 0,      // connected, or never tried
    IOT_CONNECT_FAILURE_STARTUP,       // the socket library did not start
    IOT_CONNECT_FAILURE_NOT_RESOLVED,  // the host name did not resolve
    IOT_CONNECT_FAILURE_NO_SOCKET,     // no socket could be made for any of its addresses
    IOT_CONNECT_FAILURE_REFUSED,       // nothing listens at that port (the peer reset the connect)
    IOT_CONNECT_FAILURE_TIMED_OUT,     // no answer within 3 seconds
    IOT_CONNECT_FAILURE_UNREACHABLE,   // the connect failed otherwise (no route to the host, ...)
    IOT_CONNECT_FAILURE_SETUP,         // TLS: mbedtls could not be set up (random generator, ...)
    IOT_CONNECT_FAILURE_CA_FILE,       // TLS: no trusted CA certificates; nothing was contacted
    IOT_CONNECT_FAILURE_HANDSHAKE,     // TLS: the handshake failed (a peer that speaks no TLS)
    IOT_CONNECT_FAILURE_CERTIFICATE,   // TLS: the server's certificate was not accepted
} iot_connect_failure;

// Optional replacement values for connect; the library's own callers pass none.
typedef struct iot_connect_params {
    const char* host;
    uint16_t port;
    uint32_t timeout_ms;
    uint8_t verify_server;
} iot_connect_params;

// The operations of a variant. Every variant, the tests' in-memory one included, keeps one
// contract, so that a client reads any of them alike:
//
//   read and read_some always leave in *out_count the bytes they placed in buffer: read all n
//   with IOT_OK; fewer (0 when none came) with IOT_E_READ_TIMEOUT, when its timer (and, once
//   the first byte had come, 3 more seconds for the rest) ran out; those that came before the
//   end with IOT_E_READ, when the peer ended the stream (closed_by_peer set: a receive of 0
//   bytes on TCP, close_notify or the end of the stream under TLS) or the connection failed
//   (closed_by_peer clear). read_some places at least one byte with IOT_OK, none otherwise.
//
// Example: a peer sends "abcd" and closes; read(buffer, 10) returns IOT_E_READ with
// *out_count 4, "abcd" in buffer and closed_by_peer 1; had it stayed silent instead of closing,
// IOT_E_READ_TIMEOUT with *out_count 4. A read of 1 byte from a silent peer: IOT_E_READ_TIMEOUT
// with *out_count 0. Only IOT_E_NULL_ARG (a missing argument) leaves *out_count untouched. A
// read whose timer ran out before it began waits for nothing (neither for the socket nor for the
// rest): it takes what is there now, so that a reader can look without waiting.
typedef struct iot_network_ops {
    int (*get_socket)(iot_network* network);
    iot_status (*connect)(iot_network* network, const iot_connect_params* params);
    // Exactly n bytes on success, waiting until timer runs out.
    iot_status (*read)(iot_network* network, unsigned char* buffer, size_t n, iot_timer* timer,
                       size_t* out_count);
    // Whatever arrives within 3 seconds, up to capacity.
    iot_status (*read_some)(iot_network* network, unsigned char* buffer, size_t capacity,
                            size_t* out_count);
    // All n bytes on success; *out_count the bytes written, whatever the result.
    iot_status (*write)(iot_network* network, const unsigned char* buffer, size_t n,
                        iot_timer* timer, size_t* out_count);
    iot_status (*disconnect)(iot_network* network);
    iot_status (*link_check)(iot_network* network);
    // Frees the private context, not the record.
    iot_status (*destroy)(iot_network* network);
} iot_network_ops;

struct iot_network {
    iot_network_ops ops;
    // The variant's name, for log lines and causes: "tcp", "tls", or a test's own ("memory").
    const char* name;
    const char* host;  // borrowed from the caller
    uint16_t port;
    uint32_t timeout_ms;
    // TLS: set by its initialiser. Verification is required whatever it says: a record that
    // would skip it would hand its secrets to whoever answers.
    uint8_t verify_server;
    // Set by read and read_some when the peer ended the stream in order (a receive of 0 bytes
    // on TCP, close_notify or the end of the stream under TLS); cleared by connect.
    uint8_t closed_by_peer;
    void* context;  // variant-private, owned from the initialiser until destroy
    // Set by every connect of the plain and TLS variants: why it failed, or NONE.
    iot_connect_failure connect_failure;
    // Where this connection's reports go, borrowed from its owner; null: standard output. The
    // initialisers leave it null; the owner sets it before connecting.
    const iot_reporter* reporter;
    // Its owner's stop flag, borrowed; null: none. Once it is set a connect under way ends
    // within a moment as timed out (the wait for the TCP connection, the TLS handshake), so that
    // an owner that is shutting down never waits out a silent peer. The initialisers leave it
    // null.
    const std::atomic<int32_t>* stop;
};

// Plain sockets: timeout_ms is how long one wait of a read lasts.
iot_status iot_socket_network_init(iot_network* network, const char* host, uint16_t port,
                                   uint32_t timeout_ms);
// TLS on a plain record of its own whose reads wait 10 ms at a time; timeout_ms 10,000 (each
// read of the handshake), verify_server set. ca_file as for iot_tls_network_init_on.
iot_status iot_tls_network_init(iot_network* network, const char* host, uint16_t port,
                                const char* ca_file);

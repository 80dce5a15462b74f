// TLS transport: a TLS client (the platform's back end, tls_backend.h) stacked on a plain socket
// record that makes the TCP connection and does every wait, so that both variants connect, wait
// and read the same. A connect runs in three phases, each a function of its own: trust (the
// CAs, before anything is contacted), handshake (within one deadline), verification.
#include "iot/iot_tls.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "iot/iot_socket.h"
#include "iot/tls_backend.h"
#include "log/report.h"
#include "platform/platform_net.h"

namespace {

constexpr uint32_t kHandshakeTimeoutMs = 10000;
// How often a handshake that waits for the server looks at its owner's stop flag.
constexpr uint32_t kHandshakeSliceMs = 100;
// The readability wait of each read of a TLS record that makes its own TCP record.
constexpr uint32_t kPollTimeoutMs = 10;
constexpr uint32_t kCloseNotifyWaitMs = 3000;
// The back end asks for each record's header and then for its body. The bytes come from the
// socket in receives of up to this many, so that one receive serves a record's header, its body
// and the records behind it that are already there, not two receives (and waits) per record.
constexpr size_t kCipherAheadSize = 65536;

struct tls_context {
    iot_network tcp;  // the plain record underneath: the TCP connection and every wait
    tls_session* session;
    const char* ca_file;           // borrowed from the owner; null or empty: the system's trust
    char failure_text[320];        // why the last connect failed, in words
    const iot_reporter* reporter;  // the record's, taken at each connect
    bool handshake_done;
    // What the wire saw during the handshake: bytes from the peer, and its end (a close or a
    // reset).
    size_t handshake_bytes_in;
    bool wire_closed;
    // Received from the socket and not yet taken by the back end: cipher_first up to cipher_end.
    unsigned char cipher_ahead[kCipherAheadSize];
    size_t cipher_first;
    size_t cipher_end;
};

tls_context* context_of(iot_network* network) {
    return static_cast<tls_context*>(network->context);
}

int socket_of(tls_context* context) { return context->tcp.ops.get_socket(&context->tcp); }

bool holds_ciphertext(const tls_context* context) {
    return context->cipher_first < context->cipher_end;
}

void free_session(tls_context* context) {
    if (context->session != nullptr) {
        tls_session_free(context->session);
        context->session = nullptr;
    }
    context->handshake_done = false;
}

// Ends the TCP connection underneath (the plain record releases its start of the socket
// library). Ciphertext taken ahead goes with it.
void close_connection(tls_context* context) {
    std::memset(context->cipher_ahead, 0, context->cipher_end);
    context->cipher_first = context->cipher_end = 0;
    int socket_handle = socket_of(context);
    if (socket_handle >= 0) {
        platform::NetShutdown(socket_handle);
    }
    context->tcp.ops.disconnect(&context->tcp);
}

// Why the connect failed, in words, cut to the context's buffer (a long CA file name may be).
void set_failure_text(tls_context* context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void set_failure_text(tls_context* context, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(context->failure_text, sizeof context->failure_text, format, arguments);
    va_end(arguments);
}

// ---- the wire: the back end's ciphertext through the plain record ------------------------------

// Through the plain record's bounded send: a peer that stops reading cannot hold a write past
// its timer.
long send_through_tcp(void* wire, const unsigned char* buffer, size_t length) {
    int socket_handle = socket_of(static_cast<tls_context*>(wire));
    return socket_handle >= 0 ? iot_socket_send_some(socket_handle, buffer, length) : -1;
}

// The bytes taken ahead, else one receive from the socket that does not wait: whoever reads
// waited for the socket first (or found bytes held, here or in the back end).
long receive_through_tcp(void* wire, unsigned char* buffer, size_t capacity) {
    tls_context* context = static_cast<tls_context*>(wire);
    if (!holds_ciphertext(context)) {
        int socket_handle = socket_of(context);
        if (socket_handle < 0) {
            return IOT_RECEIVE_FAILED;
        }
        long received =
            iot_socket_receive(socket_handle, context->cipher_ahead, sizeof context->cipher_ahead);
        if (received <= 0) {
            context->wire_closed = context->wire_closed || received != IOT_RECEIVE_NOTHING;
            return received;
        }
        context->cipher_first = 0;
        context->cipher_end = static_cast<size_t>(received);
        if (!context->handshake_done) {
            context->handshake_bytes_in += static_cast<size_t>(received);
        }
    }
    size_t count = std::min(capacity, context->cipher_end - context->cipher_first);
    std::memcpy(buffer, context->cipher_ahead + context->cipher_first, count);
    context->cipher_first += count;
    return static_cast<long>(count);
}

// The session as the plain record's reads see it.
long receive_decrypted(void* source, unsigned char* buffer, size_t capacity) {
    return tls_session_read(static_cast<tls_context*>(source)->session, buffer, capacity);
}

// Decrypted bytes not yet handed out, or bytes of the next records already received: no wait
// for the socket (which may have nothing more to tell) before the next read.
bool holds_bytes_ahead(void* source) {
    tls_context* context = static_cast<tls_context*>(source);
    return holds_ciphertext(context) || tls_session_holds_plaintext(context->session);
}

iot_stream session_stream(iot_network* network, tls_context* context) {
    return iot_stream{&context->tcp, receive_decrypted, holds_bytes_ahead, context, network};
}

// ---- the phases of a connect
// ---------------------------------------------------------------------

// Trust: the CAs to verify against, before anything is contacted: without an authority to trust
// there is nothing to connect for, and the cause is here, not at the server.
iot_status load_trust(iot_network* network, tls_context* context) {
    char reason[256] = "";
    if (tls_session_trust(context->session, context->ca_file, reason, sizeof reason)) {
        return IOT_OK;
    }
    const bool named = context->ca_file != nullptr && context->ca_file[0] != '\0';
    if (named) {
        set_failure_text(context, "CA file %s: %s", context->ca_file, reason);
    } else {
        set_failure_text(context, "the system's trusted CAs: %s", reason);
    }
    network->connect_failure = IOT_CONNECT_FAILURE_CA_FILE;
    IOT_REPORT_ERROR_TO(context->reporter, "TLS to %s:%u: trusted CA certificates not loaded: %s",
                        network->host, static_cast<unsigned>(network->port), context->failure_text);
    return IOT_E_TLS_CONNECT;
}

// Connects the plain record underneath to the record's host and port and takes over its
// failure (which the plain record has reported).
iot_status connect_tcp(iot_network* network, tls_context* context) {
    iot_connect_params params{network->host, network->port, context->tcp.timeout_ms, 0};
    iot_status status = context->tcp.ops.connect(&context->tcp, &params);
    network->connect_failure = context->tcp.connect_failure;
    if (status == IOT_OK) {
        return IOT_OK;
    }
    switch (context->tcp.connect_failure) {
        case IOT_CONNECT_FAILURE_NOT_RESOLVED:
            return IOT_E_UNKNOWN_HOST;
        case IOT_CONNECT_FAILURE_STARTUP:
        case IOT_CONNECT_FAILURE_NO_SOCKET:
            return IOT_E_SOCKET_CREATE;
        case IOT_CONNECT_FAILURE_NONE:
            network->connect_failure = IOT_CONNECT_FAILURE_UNREACHABLE;
            break;
        default:
            break;
    }
    return IOT_E_HOST_CONNECT;
}

// A handshake that ran out of its deadline: it says so (not "does not speak TLS").
iot_status handshake_timed_out(iot_network* network, tls_context* context) {
    network->connect_failure = IOT_CONNECT_FAILURE_TIMED_OUT;
    if (network->timeout_ms % 1000 == 0) {
        set_failure_text(context, "no answer to the TLS handshake within %u s",
                         static_cast<unsigned>(network->timeout_ms / 1000));
    } else {
        set_failure_text(context, "no answer to the TLS handshake within %u ms",
                         static_cast<unsigned>(network->timeout_ms));
    }
    IOT_REPORT_ERROR_TO(context->reporter, "TLS handshake with %s:%u timed out: %s", network->host,
                        static_cast<unsigned>(network->port), context->failure_text);
    return IOT_E_TLS_CONNECT;
}

// A handshake its owner stopped (it is shutting down): told as a time-out, which it ends.
iot_status handshake_stopped(iot_network* network, tls_context* context) {
    network->connect_failure = IOT_CONNECT_FAILURE_TIMED_OUT;
    set_failure_text(context, "the TLS handshake was stopped by its owner");
    IOT_REPORT_ERROR_TO(context->reporter, "TLS handshake with %s:%u stopped by its owner",
                        network->host, static_cast<unsigned>(network->port));
    return IOT_E_TLS_CONNECT;
}

// A handshake the back end gave up: the certificate, or no TLS both sides accept.
iot_status handshake_refused(iot_network* network, tls_context* context) {
    char reason[256] = "";
    tls_refusal refusal = tls_session_refusal(context->session, reason, sizeof reason);
    if (refusal == TLS_REFUSAL_CERTIFICATE) {
        network->connect_failure = IOT_CONNECT_FAILURE_CERTIFICATE;
        set_failure_text(context, "%s", reason);
        IOT_REPORT_ERROR_TO(context->reporter,
                            "TLS handshake with %s:%u refused the server's certificate: %s",
                            network->host, static_cast<unsigned>(network->port), reason);
        return IOT_E_TLS_CONNECT;
    }
    network->connect_failure =
        refusal == TLS_REFUSAL_SETUP ? IOT_CONNECT_FAILURE_SETUP : IOT_CONNECT_FAILURE_HANDSHAKE;
    if (context->wire_closed && context->handshake_bytes_in == 0) {
        // The back ends' words for this ("unexpected eof") say less than what happened.
        set_failure_text(context, "the server closed the connection without a word of TLS");
    } else {
        set_failure_text(context, "%s", reason);
    }
    IOT_REPORT_ERROR_TO(context->reporter, "TLS handshake with %s:%u failed: %s", network->host,
                        static_cast<unsigned>(network->port), context->failure_text);
    return IOT_E_TLS_CONNECT;
}

// Handshake: within one deadline (the record's timeout_ms), however the server paces it. The
// back end verifies the server's certificate and name during it, and always: verify_server
// cannot make it optional.
iot_status run_handshake(iot_network* network, tls_context* context) {
    char reason[256] = "";
    const bool address = platform::NetIsAddressLiteral(network->host);
    if (!tls_session_begin(context->session, network->host, address, reason, sizeof reason)) {
        network->connect_failure = IOT_CONNECT_FAILURE_SETUP;
        set_failure_text(context, "%s", reason);
        IOT_REPORT_ERROR_TO(context->reporter, "TLS set-up for %s:%u failed: %s", network->host,
                            static_cast<unsigned>(network->port), reason);
        return IOT_E_TLS_CONNECT;
    }
    iot_timer deadline;
    iot_timer_start_ms(&deadline, network->timeout_ms);
    const int socket_handle = socket_of(context);
    for (;;) {
        tls_progress progress = tls_session_handshake(context->session);
        if (progress == TLS_DONE) {
            context->handshake_done = true;
            return IOT_OK;
        }
        if (progress == TLS_FAILED) {
            return handshake_refused(network, context);
        }
        if (network->stop != nullptr && network->stop->load() != 0) {
            return handshake_stopped(network, context);
        }
        if (progress == TLS_WANT_READ && !holds_ciphertext(context)) {
            // A slice at a time, so that the owner's stop is seen within one.
            iot_timer slice;
            const uint32_t left = iot_timer_left_ms(&deadline);
            iot_timer_start_ms(&slice, left < kHandshakeSliceMs ? left : kHandshakeSliceMs);
            (void)iot_socket_wait_readable(socket_handle, &slice);
        }
        if (iot_timer_expired(&deadline)) {
            return handshake_timed_out(network, context);
        }
    }
}

// Verification: the chain and the name, as the handshake left them (checked again here, so
// that no back end's lapse lets a connection through unverified).
iot_status verify_server(iot_network* network, tls_context* context) {
    char reason[256] = "";
    if (tls_session_verified(context->session, reason, sizeof reason)) {
        return IOT_OK;
    }
    network->connect_failure = IOT_CONNECT_FAILURE_CERTIFICATE;
    set_failure_text(context, "%s", reason);
    IOT_REPORT_ERROR_TO(context->reporter, "TLS to %s:%u refused the server's certificate: %s",
                        network->host, static_cast<unsigned>(network->port), reason);
    return IOT_E_TLS_CONNECT;
}

// ---- the operations
// ------------------------------------------------------------------------------

int iot_tls_get_socket(iot_network* network) {
    tls_context* context = context_of(network);
    return context != nullptr ? socket_of(context) : -1;
}

iot_status iot_tls_connect(iot_network* network, const iot_connect_params* params) {
    if (network == nullptr || network->context == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (params != nullptr) {
        network->host = params->host;
        network->port = params->port;
        network->timeout_ms = params->timeout_ms;
        network->verify_server = params->verify_server;
    }
    if (network->host == nullptr) {
        return IOT_E_NULL_ARG;
    }
    tls_context* context = context_of(network);
    // A connection left from an earlier connect of this record goes first.
    free_session(context);
    close_connection(context);
    context->reporter = network->reporter;
    context->tcp.reporter = network->reporter;
    context->tcp.stop = network->stop;
    context->failure_text[0] = '\0';
    context->handshake_bytes_in = 0;
    context->wire_closed = false;
    network->closed_by_peer = 0;
    network->connect_failure = IOT_CONNECT_FAILURE_SETUP;

    char reason[256] = "";
    const tls_wire wire{send_through_tcp, receive_through_tcp, context};
    context->session = tls_session_new(&wire, reason, sizeof reason);
    if (context->session == nullptr) {
        set_failure_text(context, "%s", reason);
        IOT_REPORT_ERROR_TO(context->reporter, "TLS set-up failed: %s", reason);
        return IOT_E_TLS_CONNECT;
    }
    iot_status status = load_trust(network, context);
    if (status == IOT_OK) {
        status = connect_tcp(network, context);
    }
    if (status == IOT_OK) {
        status = run_handshake(network, context);
    }
    if (status == IOT_OK) {
        status = verify_server(network, context);
    }
    if (status == IOT_OK) {
        network->connect_failure = IOT_CONNECT_FAILURE_NONE;
    }
    return status;
}

iot_status iot_tls_read(iot_network* network, unsigned char* buffer, size_t n, iot_timer* timer,
                        size_t* out_count) {
    if (network == nullptr || network->context == nullptr || buffer == nullptr ||
        timer == nullptr || out_count == nullptr) {
        return IOT_E_NULL_ARG;
    }
    *out_count = 0;
    if (n == 0) {
        return IOT_OK;
    }
    tls_context* context = context_of(network);
    if (!context->handshake_done) {
        return IOT_E_READ;
    }
    iot_stream stream = session_stream(network, context);
    return iot_stream_read(&stream, buffer, n, timer, out_count);
}

iot_status iot_tls_read_some(iot_network* network, unsigned char* buffer, size_t capacity,
                             size_t* out_count) {
    if (network == nullptr || network->context == nullptr || buffer == nullptr ||
        out_count == nullptr || capacity == 0) {
        return IOT_E_NULL_ARG;
    }
    *out_count = 0;
    tls_context* context = context_of(network);
    if (!context->handshake_done) {
        return IOT_E_READ;
    }
    iot_stream stream = session_stream(network, context);
    return iot_stream_read_some(&stream, buffer, capacity, out_count);
}

iot_status iot_tls_write(iot_network* network, const unsigned char* buffer, size_t n,
                         iot_timer* timer, size_t* out_count) {
    if (network == nullptr || network->context == nullptr || timer == nullptr ||
        out_count == nullptr || (buffer == nullptr && n > 0)) {
        return IOT_E_NULL_ARG;
    }
    tls_context* context = context_of(network);
    size_t written = 0;
    iot_status status = IOT_OK;
    if (n > 0 && !context->handshake_done) {
        status = IOT_E_WRITE;
    }
    while (status == IOT_OK && written < n && !iot_timer_expired(timer)) {
        char reason[256] = "";
        long sent = tls_session_write(context->session, buffer + written, n - written, reason,
                                      sizeof reason);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
        } else if (sent < 0) {
            IOT_REPORT_ERROR_TO(context->reporter, "TLS write to %s:%u failed: %s", network->host,
                                static_cast<unsigned>(network->port), reason);
            // As on the plain record: a write that meets the peer's orderly close.
            if (!holds_ciphertext(context) && platform::NetPeerEnded(socket_of(context))) {
                network->closed_by_peer = 1;
            }
            status = IOT_E_WRITE;
        }
    }
    *out_count = written;
    if (status == IOT_OK && written != n) {
        status = IOT_E_WRITE_TIMEOUT;
    }
    return status;
}

// Sends the close-notify alert, then ends the TCP connection: a client that disconnects and
// connects again later (the MQTT client) leaves no connection open in between.
iot_status iot_tls_disconnect(iot_network* network) {
    if (network == nullptr || network->context == nullptr) {
        return IOT_OK;
    }
    tls_context* context = context_of(network);
    if (context->handshake_done) {
        iot_timer limit;
        iot_timer_start_ms(&limit, kCloseNotifyWaitMs);
        while (tls_session_close_notify(context->session) == TLS_WANT_WRITE &&
               !iot_timer_expired(&limit)) {
        }
    }
    free_session(context);
    close_connection(context);
    return IOT_OK;
}

iot_status iot_tls_link_check(iot_network*) { return IOT_ST_LINK_UP; }

iot_status iot_tls_destroy(iot_network* network) {
    if (network == nullptr || network->context == nullptr) {
        return IOT_OK;
    }
    tls_context* context = context_of(network);
    free_session(context);
    close_connection(context);
    context->tcp.ops.destroy(&context->tcp);
    delete context;
    network->context = nullptr;
    return IOT_OK;
}

const iot_network_ops kTlsOps = {
    .get_socket = iot_tls_get_socket,
    .connect = iot_tls_connect,
    .read = iot_tls_read,
    .read_some = iot_tls_read_some,
    .write = iot_tls_write,
    .disconnect = iot_tls_disconnect,
    .link_check = iot_tls_link_check,
    .destroy = iot_tls_destroy,
};

}  // namespace

bool iot_tls_failure_report(iot_network* network, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return false;
    }
    out[0] = '\0';
    if (network == nullptr || network->context == nullptr ||
        network->ops.connect != iot_tls_connect ||
        network->connect_failure == IOT_CONNECT_FAILURE_NONE) {
        return false;
    }
    std::snprintf(out, out_size, "%s", context_of(network)->failure_text);
    return out[0] != '\0';
}

const char* iot_tls_backend_name() { return tls_backend_name(); }

bool iot_tls_agreed(iot_network* network, const char** protocol, const char** suite) {
    if (network == nullptr || network->context == nullptr ||
        network->ops.connect != iot_tls_connect || !context_of(network)->handshake_done) {
        return false;
    }
    tls_session* session = context_of(network)->session;
    if (protocol != nullptr) {
        *protocol = tls_session_protocol(session);
    }
    if (suite != nullptr) {
        *suite = tls_session_suite(session);
    }
    return true;
}

iot_status iot_tls_network_init_on(iot_network* network, iot_network* tcp, const char* ca_file) {
    if (network == nullptr || tcp == nullptr || tcp->context == nullptr ||
        tcp->ops.connect == nullptr) {
        return IOT_E_NULL_ARG;
    }
    tls_context* context = new (std::nothrow) tls_context();
    if (context == nullptr) {
        return IOT_E_FAIL;
    }
    context->tcp = *tcp;
    tcp->context = nullptr;  // the TLS record owns it now
    context->ca_file = ca_file;
    network->ops = kTlsOps;
    network->name = "tls";
    network->host = context->tcp.host;
    network->port = context->tcp.port;
    network->timeout_ms = kHandshakeTimeoutMs;
    network->verify_server = 1;
    network->closed_by_peer = 0;
    network->context = context;
    network->connect_failure = IOT_CONNECT_FAILURE_NONE;
    network->reporter = context->tcp.reporter;
    network->stop = nullptr;
    return IOT_OK;
}

iot_status iot_tls_network_init(iot_network* network, const char* host, uint16_t port,
                                const char* ca_file) {
    if (network == nullptr) {
        return IOT_E_NULL_ARG;
    }
    iot_network tcp{};
    iot_status status = iot_socket_network_init(&tcp, host, port, kPollTimeoutMs);
    if (status == IOT_OK) {
        status = iot_tls_network_init_on(network, &tcp, ca_file);
    }
    if (tcp.context != nullptr) {
        tcp.ops.destroy(&tcp);
    }
    return status;
}

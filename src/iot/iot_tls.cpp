// TLS transport: a TLS 1.2 client over mbedtls, stacked on a plain socket record that makes
// the TCP connection and does every wait (so both variants connect, wait and read the same).
#include "iot/iot_tls.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "iot/iot_socket.h"
#include "log/report.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/error.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "platform/platform.h"
#include "platform/platform_net.h"
#include "platform/system_certificates.h"

namespace {

// Personalisation of the random generator: names this wrapper (19 characters).
constexpr char kPersonalisation[] = "tarn_iot_tls_client";
static_assert(sizeof kPersonalisation - 1 == 19, "19-character personalisation text");

constexpr uint32_t kHandshakeTimeoutMs = 10000;
// The readability wait of each read of a TLS record that makes its own TCP record.
constexpr uint32_t kPollTimeoutMs = 10;
constexpr uint32_t kCloseNotifyWaitMs = 3000;
// mbedtls asks for each record's 5-byte header and then for its body. The bytes come from the
// socket in receives of up to this many, so that one receive serves a record's header, its body
// and the records behind it that are already there, not two receives (and waits) per record.
constexpr size_t kCipherAheadSize = 65536;

struct tls_context {
    iot_network tcp;  // the plain record underneath: the TCP connection and every wait
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    uint32_t flags;  // verification result, 0 when the server certificate verified cleanly
    mbedtls_x509_crt cacert;
    const char* ca_file;     // borrowed from the owner; null or empty: the system's authorities
    char failure_text[320];  // why the last connect failed, in words (iot_tls_failure_report)
    const iot_reporter* reporter;  // the record's, taken at each connect
    bool objects_ready;            // the mbedtls objects above are initialised
    bool handshake_done;
    // Received from the socket and not yet taken by mbedtls: cipher_first up to cipher_end.
    unsigned char cipher_ahead[kCipherAheadSize];
    size_t cipher_first;
    size_t cipher_end;
};

tls_context* context_of(iot_network* network) {
    return static_cast<tls_context*>(network->context);
}

int socket_of(tls_context* context) { return context->tcp.ops.get_socket(&context->tcp); }

void init_objects(tls_context* context) {
    mbedtls_ssl_init(&context->ssl);
    mbedtls_ssl_config_init(&context->conf);
    mbedtls_ctr_drbg_init(&context->ctr_drbg);
    mbedtls_x509_crt_init(&context->cacert);
    mbedtls_entropy_init(&context->entropy);
    context->flags = 0;
    context->failure_text[0] = '\0';
    context->objects_ready = true;
    context->handshake_done = false;
    context->cipher_first = context->cipher_end = 0;
}

void free_objects(tls_context* context) {
    if (!context->objects_ready) {
        return;
    }
    mbedtls_x509_crt_free(&context->cacert);
    mbedtls_ssl_free(&context->ssl);
    mbedtls_ssl_config_free(&context->conf);
    mbedtls_ctr_drbg_free(&context->ctr_drbg);
    mbedtls_entropy_free(&context->entropy);
    context->objects_ready = false;
    context->handshake_done = false;
}

// Ends the TCP connection underneath (the plain record releases its start of the socket
// library).
void close_connection(tls_context* context) {
    context->cipher_first = context->cipher_end = 0;
    int socket_handle = socket_of(context);
    if (socket_handle >= 0) {
        platform::NetShutdown(socket_handle);
    }
    context->tcp.ops.disconnect(&context->tcp);
}

bool is_retry(int result) {
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// mbedtls sends through the plain record's bounded send: a peer that stops reading cannot hold
// a write past its timer.
int send_through_tcp(void* ctx, const unsigned char* buffer, size_t length) {
    int socket_handle = socket_of(static_cast<tls_context*>(ctx));
    if (socket_handle < 0) {
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    }
    long sent = iot_socket_send_some(socket_handle, buffer, length);
    if (sent > 0) {
        return static_cast<int>(sent);
    }
    return sent == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

bool holds_ciphertext(const tls_context* context) {
    return context->cipher_first < context->cipher_end;
}

// mbedtls receives the bytes taken ahead, else through the plain record's wait. timeout_ms is
// the configuration's read time-out: the handshake's, or 0 after it, when every read has waited
// for the socket first (or found bytes held, here or in mbedtls).
int receive_through_tcp(void* ctx, unsigned char* buffer, size_t length, uint32_t timeout_ms) {
    tls_context* context = static_cast<tls_context*>(ctx);
    if (!holds_ciphertext(context)) {
        int socket_handle = socket_of(context);
        if (socket_handle < 0) {
            return MBEDTLS_ERR_NET_INVALID_CONTEXT;
        }
        if (timeout_ms > 0) {
            iot_timer timer;
            iot_timer_start_ms(&timer, timeout_ms);
            if (!iot_socket_wait_readable(socket_handle, &timer)) {
                return MBEDTLS_ERR_SSL_TIMEOUT;
            }
        }
        long received =
            iot_socket_receive(socket_handle, context->cipher_ahead, sizeof context->cipher_ahead);
        if (received == 0) {
            return 0;  // closed
        }
        if (received < 0) {
            return received == IOT_RECEIVE_NOTHING ? MBEDTLS_ERR_SSL_WANT_READ
                                                   : MBEDTLS_ERR_NET_RECV_FAILED;
        }
        context->cipher_first = 0;
        context->cipher_end = static_cast<size_t>(received);
    }
    size_t count = std::min(length, context->cipher_end - context->cipher_first);
    std::memcpy(buffer, context->cipher_ahead + context->cipher_first, count);
    context->cipher_first += count;
    return static_cast<int>(count);
}

// The session as the plain record's reads see it.
long receive_decrypted(void* source, unsigned char* buffer, size_t capacity) {
    int ret = mbedtls_ssl_read(&static_cast<tls_context*>(source)->ssl, buffer, capacity);
    if (ret > 0) {
        return ret;
    }
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF) {
        return 0;
    }
    return is_retry(ret) || ret == MBEDTLS_ERR_SSL_TIMEOUT ? IOT_RECEIVE_NOTHING
                                                           : IOT_RECEIVE_FAILED;
}

// Decrypted bytes not yet handed out, or bytes of the next records already received: no wait
// for the socket (which may have nothing more to tell) before the next read.
bool holds_bytes_ahead(void* source) {
    tls_context* context = static_cast<tls_context*>(source);
    return holds_ciphertext(context) || mbedtls_ssl_check_pending(&context->ssl) != 0;
}

iot_stream session_stream(iot_network* network, tls_context* context) {
    return iot_stream{&context->tcp, receive_decrypted, holds_bytes_ahead, context, network};
}

int add_system_root(void* chain, const unsigned char* der, size_t der_length) {
    return mbedtls_x509_crt_parse_der(static_cast<mbedtls_x509_crt*>(chain), der, der_length);
}

// mbedtls's words for one of its error codes ("SSL - The connection indicated an EOF").
void describe_error(int code, char* out, size_t out_size) { mbedtls_strerror(code, out, out_size); }

// Why the connect failed, in words, cut to the context's buffer (a long CA file name may be).
void set_failure_text(tls_context* context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void set_failure_text(tls_context* context, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(context->failure_text, sizeof context->failure_text, format, arguments);
    va_end(arguments);
}

// Fills the CA chain: the file the owner named, else the system's bundle file and its
// certificate store. Nothing loaded is a failure: verification is never skipped for want of
// trusted authorities. A failure leaves its reason in the context's failure text.
iot_status load_trusted_authorities(tls_context* context) {
    const bool named = context->ca_file != nullptr && context->ca_file[0] != '\0';
    // Empty where the system has no bundle file (Windows).
    const char* ca_file = named ? context->ca_file : platform::NetSystemCaBundlePath();
    int ret = 0;
    char reason[128] = "";
    if (ca_file[0] != '\0') {
        ret = mbedtls_x509_crt_parse_file(&context->cacert, ca_file);
        // A bundle may hold a few certificates this library cannot read (a positive count); it
        // still serves as long as at least one authority was loaded.
        if (named && (ret < 0 || context->cacert.version == 0)) {
            IOT_REPORT_ERROR_TO(
                context->reporter,
                " failed\n  ! mbedtls_x509_crt_parse_file returned -0x%x: cannot load the "
                "trusted CA certificates from %s\n\n",
                ret < 0 ? -ret : 0, ca_file);
            if (ret < 0) {
                describe_error(ret, reason, sizeof reason);
            }
            set_failure_text(context, "CA file %s: %s", ca_file,
                             reason[0] != '\0' ? reason : "no certificate in it");
            return IOT_E_TLS_CONNECT;
        }
    }
    if (!named) {
        platform::ForEachSystemRootCertificate(add_system_root, &context->cacert);
    }
    if (context->cacert.version == 0) {
        IOT_REPORT_ERROR_TO(
            context->reporter,
            " failed\n  ! no trusted CA certificates: the system's bundle %s cannot be loaded "
            "(-0x%x) and its certificate store gave none\n\n",
            ca_file[0] != '\0' ? ca_file : "(none)", ret < 0 ? -ret : 0);
        set_failure_text(context, "system CA bundle %s and certificate store: no certificate",
                         ca_file[0] != '\0' ? ca_file : "(none)");
        return IOT_E_TLS_CONNECT;
    }
    return IOT_OK;
}

// Connects the plain record underneath to the record's host and port and takes over its
// failure. Returns 0, or the socket library's failure as mbedtls names it.
int connect_tcp(iot_network* network, tls_context* context) {
    iot_connect_params params{network->host, network->port, context->tcp.timeout_ms, 0};
    iot_status status = context->tcp.ops.connect(&context->tcp, &params);
    network->connect_failure = context->tcp.connect_failure;
    if (status == IOT_OK) {
        return 0;
    }
    switch (context->tcp.connect_failure) {
        case IOT_CONNECT_FAILURE_NOT_RESOLVED:
            return MBEDTLS_ERR_NET_UNKNOWN_HOST;
        case IOT_CONNECT_FAILURE_STARTUP:
        case IOT_CONNECT_FAILURE_NO_SOCKET:
            return MBEDTLS_ERR_NET_SOCKET_FAILED;
        default:
            break;
    }
    if (network->connect_failure == IOT_CONNECT_FAILURE_NONE) {
        network->connect_failure = IOT_CONNECT_FAILURE_UNREACHABLE;
    }
    return MBEDTLS_ERR_NET_CONNECT_FAILED;
}

// mbedtls's verification report, one line per problem, each behind "  ! ".
struct verification_text {
    explicit verification_text(uint32_t flags) {
        text[0] = '\0';
        mbedtls_x509_crt_verify_info(text, sizeof text, "  ! ", flags);
    }
    char text[512];
};

// The same report on one line, its problems joined by "; ".
void verification_line(uint32_t flags, char* out, size_t out_size) {
    char report[512];
    int length = mbedtls_x509_crt_verify_info(report, sizeof report, "", flags);
    if (length <= 0) {
        std::snprintf(out, out_size, "verification flags 0x%x", static_cast<unsigned>(flags));
        return;
    }
    size_t used = 0;
    for (int i = 0; i < length && report[i] != '\0' && used + 3 < out_size; ++i) {
        if (report[i] != '\n') {
            out[used++] = report[i];
        } else if (report[i + 1] != '\0') {
            out[used++] = ';';
            out[used++] = ' ';
        }
    }
    out[used] = '\0';
}

// Records a refused certificate: the failure and its reason in words.
void refuse_certificate(iot_network* network, tls_context* context) {
    network->connect_failure = IOT_CONNECT_FAILURE_CERTIFICATE;
    verification_line(context->flags, context->failure_text, sizeof context->failure_text);
}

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
    free_objects(context);
    init_objects(context);
    context->reporter = network->reporter;
    context->tcp.reporter = network->reporter;
    network->closed_by_peer = 0;
    network->connect_failure = IOT_CONNECT_FAILURE_SETUP;

    int ret = mbedtls_ctr_drbg_seed(&context->ctr_drbg, mbedtls_entropy_func, &context->entropy,
                                    reinterpret_cast<const unsigned char*>(kPersonalisation),
                                    sizeof kPersonalisation - 1);
    if (ret != 0) {
        IOT_REPORT_ERROR_TO(network->reporter,
                            " failed\n  ! mbedtls_ctr_drbg_seed returned -0x%x\n", -ret);
        return IOT_E_RNG_SEED;
    }

    // Before anything is contacted: without an authority to trust there is nothing to connect
    // for, and the cause is here, not at the server.
    iot_status status = load_trusted_authorities(context);
    if (status != IOT_OK) {
        network->connect_failure = IOT_CONNECT_FAILURE_CA_FILE;
        // A connection left from an earlier connect of this record goes all the same.
        close_connection(context);
        return status;
    }

    // The plain record's connect also lets go of a connection left from an earlier one.
    ret = connect_tcp(network, context);
    if (ret != 0) {
        IOT_REPORT_ERROR_TO(network->reporter,
                            " failed\n  ! mbedtls_net_connect returned -0x%x\n\n", -ret);
        if (ret == MBEDTLS_ERR_NET_UNKNOWN_HOST) {
            return IOT_E_UNKNOWN_HOST;
        }
        if (ret == MBEDTLS_ERR_NET_SOCKET_FAILED) {
            return IOT_E_SOCKET_CREATE;
        }
        return IOT_E_HOST_CONNECT;
    }
    network->connect_failure = IOT_CONNECT_FAILURE_SETUP;

    ret = mbedtls_ssl_config_defaults(&context->conf, MBEDTLS_SSL_IS_CLIENT,
                                      MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        IOT_REPORT_ERROR_TO(network->reporter,
                            " failed\n  ! mbedtls_ssl_config_defaults returned -0x%x\n\n", -ret);
        return IOT_E_TLS_CONNECT;
    }

    mbedtls_ssl_conf_authmode(&context->conf, network->verify_server ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                                     : MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_rng(&context->conf, mbedtls_ctr_drbg_random, &context->ctr_drbg);
    mbedtls_ssl_conf_ca_chain(&context->conf, &context->cacert, nullptr);
    // No own certificate is configured: an empty chain would be sent as a broken one when a
    // server asks for a client certificate.
    mbedtls_ssl_conf_read_timeout(&context->conf, network->timeout_ms);

    ret = mbedtls_ssl_setup(&context->ssl, &context->conf);
    if (ret != 0) {
        IOT_REPORT_ERROR_TO(network->reporter, " failed\n  ! mbedtls_ssl_setup returned -0x%x\n\n",
                            -ret);
        return IOT_E_TLS_CONNECT;
    }
    ret = mbedtls_ssl_set_hostname(&context->ssl, network->host);
    if (ret != 0) {
        IOT_REPORT_ERROR_TO(network->reporter,
                            " failed\n  ! mbedtls_ssl_set_hostname returned %d\n\n", ret);
        return IOT_E_TLS_CONNECT;
    }
    mbedtls_ssl_set_bio(&context->ssl, context, send_through_tcp, nullptr, receive_through_tcp);

    for (;;) {
        ret = mbedtls_ssl_handshake(&context->ssl);
        if (ret == 0) {
            break;
        }
        if (is_retry(ret)) {
            continue;
        }
        IOT_REPORT_ERROR_TO(network->reporter,
                            " failed\n  ! mbedtls_ssl_handshake returned -0x%x\n", -ret);
        if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
            context->flags = mbedtls_ssl_get_verify_result(&context->ssl);
            IOT_REPORT_ERROR_TO(
                network->reporter,
                "    Unable to verify the server's certificate. Either it is invalid,\n"
                "    or you didn't set ca_file or ca_path to an appropriate value.\n"
                "    Alternatively, you may want to use auth_mode=optional for testing "
                "purposes.\n");
            IOT_REPORT_ERROR_TO(network->reporter, "%s\n", verification_text(context->flags).text);
            refuse_certificate(network, context);
        } else {
            network->connect_failure = IOT_CONNECT_FAILURE_HANDSHAKE;
            describe_error(ret, context->failure_text, sizeof context->failure_text);
        }
        return IOT_E_TLS_CONNECT;
    }
    context->handshake_done = true;
    network->connect_failure = IOT_CONNECT_FAILURE_NONE;

    if (network->verify_server) {
        context->flags = mbedtls_ssl_get_verify_result(&context->ssl);
        if (context->flags != 0) {
            IOT_REPORT_ERROR_TO(network->reporter, " failed\n");
            IOT_REPORT_ERROR_TO(network->reporter, "%s\n", verification_text(context->flags).text);
            refuse_certificate(network, context);
            status = IOT_E_TLS_CONNECT;
        }
    }
    // From here every read has waited for the socket (iot_stream_read) before mbedtls reads.
    mbedtls_ssl_conf_read_timeout(&context->conf, 0);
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
        int ret = mbedtls_ssl_write(&context->ssl, buffer + written, n - written);
        if (ret > 0) {
            written += static_cast<size_t>(ret);
        } else if (!is_retry(ret)) {
            IOT_REPORT_ERROR_TO(network->reporter,
                                " failed\n  ! mbedtls_ssl_write returned -0x%x\n\n", -ret);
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
        int ret;
        do {
            ret = mbedtls_ssl_close_notify(&context->ssl);
        } while (ret == MBEDTLS_ERR_SSL_WANT_WRITE && !iot_timer_expired(&limit));
        context->handshake_done = false;
    }
    close_connection(context);
    return IOT_OK;
}

iot_status iot_tls_link_check(iot_network*) { return IOT_ST_LINK_UP; }

iot_status iot_tls_destroy(iot_network* network) {
    if (network == nullptr || network->context == nullptr) {
        return IOT_OK;
    }
    tls_context* context = context_of(network);
    close_connection(context);
    free_objects(context);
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
        network->ops.connect != iot_tls_connect) {
        return false;
    }
    const char* text = context_of(network)->failure_text;
    switch (network->connect_failure) {
        case IOT_CONNECT_FAILURE_CA_FILE:
        case IOT_CONNECT_FAILURE_HANDSHAKE:
        case IOT_CONNECT_FAILURE_CERTIFICATE:
            break;
        default:
            return false;
    }
    std::snprintf(out, out_size, "%s", text);
    return out[0] != '\0';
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

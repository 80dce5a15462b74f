// TLS transport: a TLS 1.2 client over mbedtls, on a TCP connection made with the platform's
// socket calls and bounded in time as the plain variant's is.
#include "iot/iot_tls.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "iot/iot_socket.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/error.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/pk.h"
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
constexpr uint32_t kPollTimeoutMs = 10;  // every read after the handshake is a short poll
constexpr uint32_t kTailWaitMs = 3000;
constexpr uint32_t kCloseNotifyWaitMs = 3000;
constexpr uint32_t kSendWaitMs = 20;
// Addresses of one host name tried in turn, at most.
constexpr size_t kMaxAddresses = 16;

struct tls_context {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    uint32_t flags;  // verification result, 0 when the server certificate verified cleanly
    mbedtls_x509_crt cacert;
    mbedtls_x509_crt clicert;       // stays empty: no client certificate
    mbedtls_pk_context pkey;        // stays empty
    mbedtls_net_context server_fd;  // its socket holds one start of the socket library
    bool objects_ready;             // the mbedtls objects above are initialised
    bool handshake_done;
};

tls_context* context_of(iot_network* network) {
    return static_cast<tls_context*>(network->context);
}

void init_objects(tls_context* context) {
    mbedtls_net_init(&context->server_fd);
    mbedtls_ssl_init(&context->ssl);
    mbedtls_ssl_config_init(&context->conf);
    mbedtls_ctr_drbg_init(&context->ctr_drbg);
    mbedtls_x509_crt_init(&context->cacert);
    mbedtls_x509_crt_init(&context->clicert);
    mbedtls_pk_init(&context->pkey);
    mbedtls_entropy_init(&context->entropy);
    context->flags = 0;
    context->objects_ready = true;
    context->handshake_done = false;
}

void free_objects(tls_context* context) {
    if (!context->objects_ready) {
        return;
    }
    if (context->server_fd.fd != -1) {
        platform::NetShutdown(context->server_fd.fd);
        platform::NetClose(context->server_fd.fd);
        platform::NetCleanup();  // the start that the connect took for this socket
        context->server_fd.fd = -1;
    }
    mbedtls_x509_crt_free(&context->cacert);
    mbedtls_x509_crt_free(&context->clicert);
    mbedtls_pk_free(&context->pkey);
    mbedtls_ssl_free(&context->ssl);
    mbedtls_ssl_config_free(&context->conf);
    mbedtls_ctr_drbg_free(&context->ctr_drbg);
    mbedtls_entropy_free(&context->entropy);
    context->objects_ready = false;
    context->handshake_done = false;
}

bool is_absolute_path(const char* path) {
    return path[0] == '/' || path[0] == '\\' ||
           (path[0] != '\0' && path[1] == ':');  // a drive letter
}

// Sends through the platform's socket call (no broken-pipe signal) and waits briefly for room
// instead of blocking, so that a peer that stops reading cannot hold a write past its timer.
int send_bounded(void* ctx, const unsigned char* buffer, size_t length) {
    int fd = static_cast<mbedtls_net_context*>(ctx)->fd;
    if (fd < 0) {
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    }
    long sent = platform::NetSend(fd, buffer, length, true);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    int error = platform::NetLastError();
    if (error == platform::kNetWouldBlock || error == platform::kNetInterrupted) {
        platform::NetWait(fd, false, true, kSendWaitMs, nullptr, nullptr);
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

bool is_retry(int result) {
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

int add_system_root(void* chain, const unsigned char* der, size_t der_length) {
    return mbedtls_x509_crt_parse_der(static_cast<mbedtls_x509_crt*>(chain), der, der_length);
}

// Fills the CA chain: the file named in config.ini, else the system's bundle file and its
// certificate store. Nothing loaded is a failure: verification is never skipped for want of
// trusted authorities.
iot_status load_trusted_authorities(tls_context* context) {
    char ca_file[1024];
    bool named = false;
    if (!iot_tls_ca_file(ca_file, sizeof ca_file, &named)) {
        IOT_REPORT_ERROR(" failed\n  ! the trusted CA file name is too long\n\n");
        return IOT_E_TLS_CONNECT;
    }
    int ret = 0;
    if (ca_file[0] != '\0') {
        ret = mbedtls_x509_crt_parse_file(&context->cacert, ca_file);
        // A bundle may hold a few certificates this library cannot read (a positive count); it
        // still serves as long as at least one authority was loaded.
        if (named && (ret < 0 || context->cacert.version == 0)) {
            IOT_REPORT_ERROR(
                " failed\n  ! mbedtls_x509_crt_parse_file returned -0x%x: cannot load the "
                "trusted CA certificates from %s\n\n",
                ret < 0 ? -ret : 0, ca_file);
            return IOT_E_TLS_CONNECT;
        }
    }
    if (!named) {
        platform::ForEachSystemRootCertificate(add_system_root, &context->cacert);
    }
    if (context->cacert.version == 0) {
        IOT_REPORT_ERROR(
            " failed\n  ! no trusted CA certificates: the system's bundle %s cannot be loaded "
            "(-0x%x) and its certificate store gave none\n\n",
            ca_file[0] != '\0' ? ca_file : "(none)", ret < 0 ? -ret : 0);
        return IOT_E_TLS_CONNECT;
    }
    return IOT_OK;
}

// Resolves host and connects a TCP socket to its addresses in turn, each attempt bounded as
// the plain variant's connect is, so that a host that never answers cannot hold the caller
// for the system's long connect retries. Returns 0 with the connected (blocking) socket in
// *fd_out, which then holds one start of the socket library; else the socket library's error
// code as mbedtls_net_connect gives it, with nothing left open or started.
int connect_tcp(const char* host, uint16_t port, int* fd_out) {
    if (platform::NetStartup(0x0202) != 0) {
        return MBEDTLS_ERR_NET_SOCKET_FAILED;
    }
    platform::NetAddress addresses[kMaxAddresses];
    size_t count = platform::NetResolve(host, port, false, addresses, kMaxAddresses);
    int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (size_t i = 0; i < count; ++i) {
        int fd = platform::NetSocketFor(addresses[i]);
        if (fd < 0) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (iot_connect_bounded(fd, addresses[i], nullptr) == IOT_CONNECT_DONE) {
            *fd_out = fd;
            return 0;
        }
        platform::NetClose(fd);
        ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    platform::NetCleanup();
    return ret;
}

int iot_tls_get_socket(iot_network* network) {
    tls_context* context = context_of(network);
    return context != nullptr && context->objects_ready ? context->server_fd.fd : -1;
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

    int ret = mbedtls_ctr_drbg_seed(&context->ctr_drbg, mbedtls_entropy_func, &context->entropy,
                                    reinterpret_cast<const unsigned char*>(kPersonalisation),
                                    sizeof kPersonalisation - 1);
    if (ret != 0) {
        IOT_REPORT_ERROR(" failed\n  ! mbedtls_ctr_drbg_seed returned -0x%x\n", -ret);
        return IOT_E_RNG_SEED;
    }

    ret = connect_tcp(network->host, network->port, &context->server_fd.fd);
    if (ret != 0) {
        IOT_REPORT_ERROR(" failed\n  ! mbedtls_net_connect returned -0x%x\n\n", -ret);
        if (ret == MBEDTLS_ERR_NET_UNKNOWN_HOST) {
            return IOT_E_UNKNOWN_HOST;
        }
        if (ret == MBEDTLS_ERR_NET_SOCKET_FAILED) {
            return IOT_E_SOCKET_CREATE;
        }
        return IOT_E_HOST_CONNECT;
    }

    ret = mbedtls_net_set_block(&context->server_fd);
    if (ret != 0) {
        IOT_REPORT_ERROR(" failed\n  ! net_set_(non)block() returned -0x%x\n\n", -ret);
        return IOT_E_TLS_CONNECT;
    }

    ret = mbedtls_ssl_config_defaults(&context->conf, MBEDTLS_SSL_IS_CLIENT,
                                      MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        IOT_REPORT_ERROR(" failed\n  ! mbedtls_ssl_config_defaults returned -0x%x\n\n", -ret);
        return IOT_E_TLS_CONNECT;
    }

    iot_status trust_status = load_trusted_authorities(context);
    if (trust_status != IOT_OK) {
        return trust_status;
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
        IOT_REPORT_ERROR(" failed\n  ! mbedtls_ssl_setup returned -0x%x\n\n", -ret);
        return IOT_E_TLS_CONNECT;
    }
    ret = mbedtls_ssl_set_hostname(&context->ssl, network->host);
    if (ret != 0) {
        IOT_REPORT_ERROR(" failed\n  ! mbedtls_ssl_set_hostname returned %d\n\n", ret);
        return IOT_E_TLS_CONNECT;
    }
    mbedtls_ssl_set_bio(&context->ssl, &context->server_fd, send_bounded, nullptr,
                        mbedtls_net_recv_timeout);

    for (;;) {
        ret = mbedtls_ssl_handshake(&context->ssl);
        if (ret == 0) {
            break;
        }
        if (is_retry(ret)) {
            continue;
        }
        IOT_REPORT_ERROR(" failed\n  ! mbedtls_ssl_handshake returned -0x%x\n", -ret);
        if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
            IOT_REPORT_ERROR(
                "    Unable to verify the server's certificate. Either it is invalid,\n"
                "    or you didn't set ca_file or ca_path to an appropriate value.\n"
                "    Alternatively, you may want to use auth_mode=optional for testing "
                "purposes.\n");
            char report[512];
            report[0] = '\0';
            mbedtls_x509_crt_verify_info(report, sizeof report, "  ! ",
                                         mbedtls_ssl_get_verify_result(&context->ssl));
            IOT_REPORT_ERROR("%s\n", report);
        }
        return IOT_E_TLS_CONNECT;
    }
    context->handshake_done = true;

    iot_status status = IOT_OK;
    if (network->verify_server) {
        context->flags = mbedtls_ssl_get_verify_result(&context->ssl);
        if (context->flags != 0) {
            char report[512];
            report[0] = '\0';
            mbedtls_x509_crt_verify_info(report, sizeof report, "  ! ", context->flags);
            IOT_REPORT_ERROR(" failed\n");
            IOT_REPORT_ERROR("%s\n", report);
            status = IOT_E_TLS_CONNECT;
        }
    }
    mbedtls_ssl_conf_read_timeout(&context->conf, kPollTimeoutMs);
    return status;
}

// Receives into the buffer until the tail timer runs out; only read time-outs continue.
size_t tls_read_rest(tls_context* context, unsigned char* buffer, size_t n, size_t have) {
    iot_timer rest_timer;
    iot_timer_start_ms(&rest_timer, kTailWaitMs);
    while (have < n && !iot_timer_expired(&rest_timer)) {
        int ret = mbedtls_ssl_read(&context->ssl, buffer + have, n - have);
        if (ret > 0) {
            have += static_cast<size_t>(ret);
        } else if (ret != MBEDTLS_ERR_SSL_TIMEOUT) {
            break;
        }
    }
    return have;
}

iot_status iot_tls_read(iot_network* network, unsigned char* buffer, size_t n, iot_timer* timer,
                        size_t* out_count) {
    if (network == nullptr || network->context == nullptr || buffer == nullptr ||
        timer == nullptr || out_count == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (n == 0) {
        *out_count = 0;
        return IOT_OK;
    }
    tls_context* context = context_of(network);
    if (!context->handshake_done) {
        return IOT_E_READ;
    }
    size_t have = 0;
    do {
        int ret = mbedtls_ssl_read(&context->ssl, buffer + have, n - have);
        if (ret > 0) {
            have += static_cast<size_t>(ret);
        } else if (ret == 0 || (!is_retry(ret) && ret != MBEDTLS_ERR_SSL_TIMEOUT)) {
            return IOT_E_READ;
        }
    } while (have < n && !iot_timer_expired(timer));
    if (have > 0 && have < n) {
        have = tls_read_rest(context, buffer, n, have);
    }
    if (have == n) {
        *out_count = n;
        return IOT_OK;
    }
    return have > 0 ? IOT_E_READ_TIMEOUT : IOT_E_NOTHING_READ;
}

iot_status iot_tls_read_some(iot_network* network, unsigned char* buffer, size_t capacity,
                             size_t* out_count) {
    if (network == nullptr || network->context == nullptr || buffer == nullptr ||
        out_count == nullptr || capacity == 0) {
        return IOT_E_NULL_ARG;
    }
    tls_context* context = context_of(network);
    if (!context->handshake_done) {
        return IOT_E_READ;
    }
    // A server that completes the handshake and then stays silent must not hold the caller
    // for ever: the same 3-second limit as the plain variant.
    iot_timer deadline;
    iot_timer_start_ms(&deadline, kTailWaitMs);
    for (;;) {
        int ret = mbedtls_ssl_read(&context->ssl, buffer, capacity);
        if (ret > 0) {
            *out_count = static_cast<size_t>(ret);
            return IOT_OK;
        }
        if (ret == 0 || (!is_retry(ret) && ret != MBEDTLS_ERR_SSL_TIMEOUT)) {
            return IOT_E_READ;
        }
        if (iot_timer_expired(&deadline)) {
            return IOT_E_READ_TIMEOUT;
        }
    }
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
            IOT_REPORT_ERROR(" failed\n  ! mbedtls_ssl_write returned -0x%x\n\n", -ret);
            status = IOT_E_WRITE;
        }
    }
    *out_count = written;
    if (status == IOT_OK && written != n) {
        status = IOT_E_WRITE_TIMEOUT;
    }
    return status;
}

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
    return IOT_OK;
}

iot_status iot_tls_link_check(iot_network*) { return IOT_ST_LINK_UP; }

iot_status iot_tls_destroy(iot_network* network) {
    if (network == nullptr || network->context == nullptr) {
        return IOT_OK;
    }
    tls_context* context = context_of(network);
    free_objects(context);
    delete context;
    network->context = nullptr;
    return IOT_OK;
}

}  // namespace

bool iot_tls_ca_file(char* out, size_t out_size, bool* named) {
    if (out == nullptr || out_size == 0) {
        return false;
    }
    out[0] = '\0';
    // config.ini lies in the library's files folder, beside the process's executable.
    char folder[1024];
    size_t folder_len = platform::FilesFolder(folder, sizeof folder);

    char value[1024] = "";
    if (folder_len > 0) {
        char ini_path[1100];
        std::snprintf(ini_path, sizeof ini_path, "%sconfig.ini", folder);
        platform::ReadProfileString("TarnCloud", "cafile", "", value, sizeof value, ini_path);
    }
    if (named != nullptr) {
        *named = value[0] != '\0';
    }
    int length;
    if (value[0] == '\0') {
        length = std::snprintf(out, out_size, "%s", platform::NetSystemCaBundlePath());
    } else if (is_absolute_path(value)) {
        length = std::snprintf(out, out_size, "%s", value);
    } else {
        length = std::snprintf(out, out_size, "%s%s", folder, value);
    }
    if (length < 0 || static_cast<size_t>(length) >= out_size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// The variant's operations, in table order.
const iot_network_ops kTlsOps = {
    iot_tls_get_socket, iot_tls_connect,    iot_tls_read,       iot_tls_read_some,
    iot_tls_write,      iot_tls_disconnect, iot_tls_link_check, iot_tls_destroy,
};

iot_status iot_tls_network_init(iot_network* network, const char* host, uint16_t port) {
    if (network == nullptr) {
        return IOT_E_NULL_ARG;
    }
    tls_context* context = new (std::nothrow) tls_context();
    if (context == nullptr) {
        return IOT_E_FAIL;
    }
    std::memset(static_cast<void*>(context), 0, sizeof *context);
    context->server_fd.fd = -1;
    network->ops = kTlsOps;
    network->host = host;
    network->port = port;
    network->timeout_ms = kHandshakeTimeoutMs;
    network->verify_server = 1;
    network->context = context;
    return IOT_OK;
}

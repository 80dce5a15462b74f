// The TLS back end over the system's OpenSSL 3 (Linux): security updates come with the system.
// Ciphertext goes through a BIO of our own onto the transport's wire, so that OpenSSL never
// waits and never touches the socket itself.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "iot/iot_socket.h"
#include "iot/tls_backend.h"

// Runs one client TLS connection over send and receive callbacks supplied by the caller. A session
// is made, given its trust, begun with a host, then driven through the handshake before data
// moves. SSL calls reach the wire through the BIO callbacks, whose retry flags come back out of
// SSL_get_error as "wait for the socket" results. Each step that can leave OpenSSL errors empties
// this thread's error queue first, because SSL_get_error consults that queue and an old entry
// would make a mere wait look like a failure.
static_assert(OPENSSL_VERSION_MAJOR >= 3, "the Linux back end is written for OpenSSL 3");

// The BIO keeps a bare pointer to this struct, so a session must stay at one address for as long
// as ssl lives. ssl is null until tls_session_begin.
struct tls_session {
    tls_wire wire;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // What the failed call left: SSL_get_error's class, and the error queue's reason.
    int failed_class = 0;
    unsigned long failed_error = 0;
    bool wire_ended = false;  // the wire's receive said the peer closed
};

namespace {

// TLS 1.2: ECDHE key exchange, AEAD suites only. TLS 1.3's suites are all AEAD with (EC)DHE.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Set apart from the TLS 1.2 list because SSL_CTX_set_cipher_list has no effect on TLS 1.3 suites.
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Cuts text that is too long and still ends it with a zero; a null out or a zero size means the
// caller wants no text.
void copy_text(const char* text, char* out, size_t out_size) {
    if (out != nullptr && out_size > 0) {
        std::snprintf(out, out_size, "%s", text != nullptr ? text : "");
    }
}

// The error queue's reason in words ("wrong version number"; the system's for a file that
// could not be read: "No such file or directory"), then the queue emptied.
void take_error_text(unsigned long error, const char* otherwise, char* out, size_t out_size) {
    // Takes entries oldest first and stops at the first system error, whose errno text says more
    // than the library errors stacked on it. The loop drains the queue, so callers must peek at
    // error beforehand and pass it in.
    for (unsigned long queued = ERR_get_error(); queued != 0; queued = ERR_get_error()) {
        if (ERR_SYSTEM_ERROR(queued)) {
            copy_text(std::strerror(ERR_GET_REASON(queued)), out, out_size);
            ERR_clear_error();
            return;
        }
    }
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    copy_text(reason != nullptr ? reason : otherwise, out, out_size);
}

// ---- the BIO onto the wire ---------------------------------------------------------------------

int wire_write(BIO* bio, const char* data, int length) {
    tls_session* session = static_cast<tls_session*>(BIO_get_data(bio));
    // Flags left from an earlier call would turn a real failure into a retry.
    BIO_clear_retry_flags(bio);
    long sent = session->wire.send(session->wire.wire, reinterpret_cast<const unsigned char*>(data),
                                   static_cast<size_t>(length));
    if (sent > 0) {
        return static_cast<int>(sent);
    }
    // A full wire is no error: with the retry flag, -1 surfaces as SSL_ERROR_WANT_WRITE; without
    // it, the same -1 counts as a broken connection.
    if (sent == 0) {
        BIO_set_retry_write(bio);
    }
    return -1;
}

int wire_read(BIO* bio, char* out, int capacity) {
    tls_session* session = static_cast<tls_session*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    long got = session->wire.receive(session->wire.wire, reinterpret_cast<unsigned char*>(out),
                                     static_cast<size_t>(capacity));
    if (got > 0) {
        return static_cast<int>(got);
    }
    if (got == 0) {
        session->wire_ended = true;  // the end of the stream: BIO_eof says so
        return 0;
    }
    if (got == IOT_RECEIVE_NOTHING) {
        BIO_set_retry_read(bio);
    }
    return -1;
}

// OpenSSL flushes the BIO after handshake messages and takes a result of 0 as failure, so flush
// must answer 1 although nothing is buffered here. The end-of-file answer lets it tell a closed
// stream from a failed read.
long wire_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<tls_session*>(BIO_get_data(bio))->wire_ended ? 1 : 0;
        default:
            return 0;
    }
}

int wire_create(BIO* bio) {
    // BIO_read and BIO_write refuse a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Built once, on first use, and kept for the life of the process, since BIOs point to it. A failed
// allocation is remembered too, and tls_session_new then returns null each time.
BIO_METHOD* wire_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarn wire");
        if (made != nullptr) {
            BIO_meth_set_write(made, wire_write);
            BIO_meth_set_read(made, wire_read);
            BIO_meth_set_ctrl(made, wire_ctrl);
            BIO_meth_set_create(made, wire_create);
        }
        return made;
    }();
    return method;
}

bool configure(SSL_CTX* ctx) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                 SSL_OP_CLEANSE_PLAINTEXT);
    // Partial writes let SSL_write return after one record: of 40000 bytes it may report 16384,
    // and the caller sends the rest. The moving buffer mode lets a retry pass the same bytes from
    // another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
           SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1;
}

}  // namespace

const char* tls_backend_name(void) {
    static const char* const name = [] {
        static char text[48];
        // "OpenSSL 3.0.17 1 Jul 2025": the name and the version.
        std::snprintf(text, sizeof text, "%s", OpenSSL_version(OPENSSL_VERSION));
        // The first space parts name from version and the second ends the version; with no second
        // space the text stays as it is.
        char* space = std::strchr(text, ' ');
        if (space != nullptr && (space = std::strchr(space + 1, ' ')) != nullptr) {
            *space = '\0';
        }
        return text;
    }();
    return name;
}

tls_session* tls_session_new(const tls_wire* wire, char* reason, size_t reason_size) {
    ERR_clear_error();
    tls_session* session = new (std::nothrow) tls_session();
    if (session == nullptr || wire == nullptr || wire_method() == nullptr) {
        delete session;
        copy_text("out of memory", reason, reason_size);
        return nullptr;
    }
    // The callbacks are copied, so the caller's struct may go, but what its wire pointer leads to
    // must outlive the session.
    session->wire = *wire;
    session->ctx = SSL_CTX_new(TLS_client_method());
    if (session->ctx == nullptr || !configure(session->ctx)) {
        take_error_text(ERR_peek_last_error(), "OpenSSL could not be set up", reason, reason_size);
        // Works on a half-built session, because the OpenSSL free functions accept null.
        tls_session_free(session);
        return nullptr;
    }
    return session;
}

void tls_session_free(tls_session* session) {
    if (session == nullptr) {
        return;
    }
    SSL_free(session->ssl);  // and its BIO
    SSL_CTX_free(session->ctx);
    // Last, because the BIO freed with ssl points to the session.
    delete session;
}

bool tls_session_trust(tls_session* session, const char* ca_file, char* reason,
                       size_t reason_size) {
    ERR_clear_error();
    if (ca_file == nullptr || ca_file[0] == '\0') {
        if (SSL_CTX_set_default_verify_paths(session->ctx) != 1) {
            take_error_text(ERR_peek_last_error(), "OpenSSL's default paths cannot be used", reason,
                            reason_size);
            return false;
        }
        return true;
    }
    if (SSL_CTX_load_verify_locations(session->ctx, ca_file, nullptr) != 1) {
        take_error_text(ERR_peek_last_error(), "no certificate in it", reason, reason_size);
        return false;
    }
    return true;
}

bool tls_session_begin(tls_session* session, const char* host, bool host_is_address, char* reason,
                       size_t reason_size) {
    ERR_clear_error();
    session->ssl = SSL_new(session->ctx);
    BIO* bio = BIO_new(wire_method());
    if (session->ssl == nullptr || bio == nullptr) {
        // Not yet attached, so it must be freed here; an ssl that was made stays with the session
        // for tls_session_free.
        BIO_free(bio);
        take_error_text(ERR_peek_last_error(), "out of memory", reason, reason_size);
        return false;
    }
    BIO_set_data(bio, session);
    // Passes ownership of the BIO to ssl. The same BIO serves both directions and takes just one
    // reference.
    SSL_set_bio(session->ssl, bio, bio);
    SSL_set_connect_state(session->ssl);
    // No read-ahead: OpenSSL takes each record's header and body from the wire (which holds
    // what the socket gave), so that a record it has not decrypted never waits inside it while
    // the socket has nothing more to tell.
    SSL_set_verify(session->ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(session->ssl);
    bool named = false;
    if (host_is_address) {
        // An address is checked against iPAddress entries alone, and is no server name.
        named = X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Length 0 tells OpenSSL to measure the string itself.
        named = X509_VERIFY_PARAM_set1_host(param, host, 0) == 1 &&
                SSL_set_tlsext_host_name(session->ssl, host) == 1;
    }
    if (!named) {
        take_error_text(ERR_peek_last_error(), "the host name cannot be checked", reason,
                        reason_size);
        return false;
    }
    return true;
}

tls_progress tls_session_handshake(tls_session* session) {
    ERR_clear_error();
    int result = SSL_do_handshake(session->ssl);
    if (result == 1) {
        return TLS_DONE;
    }
    int error_class = SSL_get_error(session->ssl, result);
    if (error_class == SSL_ERROR_WANT_READ) {
        return TLS_WANT_READ;
    }
    if (error_class == SSL_ERROR_WANT_WRITE) {
        return TLS_WANT_WRITE;
    }
    session->failed_class = error_class;
    // Peeked, not taken: the queue stays filled so that tls_session_refusal can still find a
    // system error in it. Call that before any other session function clears the queue.
    session->failed_error = ERR_peek_last_error();
    return TLS_FAILED;
}

tls_refusal tls_session_refusal(tls_session* session, char* reason, size_t reason_size) {
    // Asked first, because a rejected certificate also leaves a general SSL error that says less.
    // The result is X509_V_OK while no certificate has been checked, so earlier failures fall
    // through to the code below.
    long verify = SSL_get_verify_result(session->ssl);
    if (verify != X509_V_OK) {
        copy_text(X509_verify_cert_error_string(verify), reason, reason_size);
        ERR_clear_error();
        return TLS_REFUSAL_CERTIFICATE;
    }
    const char* otherwise = session->failed_class == SSL_ERROR_SYSCALL
                                ? "the connection broke off during the handshake"
                                : "the handshake failed";
    take_error_text(session->failed_error, otherwise, reason, reason_size);
    // "wrong version number" comes from the SSL library and a broken connection from the SYSCALL
    // class, so both count as handshake refusals; an error from another OpenSSL library counts as
    // setup.
    return ERR_GET_LIB(session->failed_error) == ERR_LIB_SSL ||
                   session->failed_class == SSL_ERROR_SYSCALL
               ? TLS_REFUSAL_HANDSHAKE
               : TLS_REFUSAL_SETUP;
}

bool tls_session_verified(tls_session* session, char* reason, size_t reason_size) {
    X509* peer = SSL_get1_peer_certificate(session->ssl);
    long verify = SSL_get_verify_result(session->ssl);
    X509_free(peer);
    // Needed besides the verify result, which is also X509_V_OK when the peer sent no certificate.
    // The reference was given back above; only whether the pointer is null matters here.
    if (peer == nullptr) {
        copy_text("the server showed no certificate", reason, reason_size);
        return false;
    }
    if (verify != X509_V_OK) {
        copy_text(X509_verify_cert_error_string(verify), reason, reason_size);
        return false;
    }
    return true;
}

const char* tls_session_protocol(tls_session* session) { return SSL_get_version(session->ssl); }

// Before a suite is agreed on, OpenSSL gives the name "(NONE)" rather than null.
const char* tls_session_suite(tls_session* session) {
    return SSL_CIPHER_get_name(SSL_get_current_cipher(session->ssl));
}

long tls_session_read(tls_session* session, unsigned char* buffer, size_t capacity) {
    ERR_clear_error();
    int count =
        SSL_read(session->ssl, buffer, capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity));
    if (count > 0) {
        return count;
    }
    switch (SSL_get_error(session->ssl, count)) {
        case SSL_ERROR_WANT_READ:
        // A read can need to write first, for instance to answer a TLS 1.3 key update; the caller
        // sees no data yet and tries again.
        case SSL_ERROR_WANT_WRITE:
            return IOT_RECEIVE_NOTHING;
        case SSL_ERROR_ZERO_RETURN:
            return 0;  // close_notify
        case SSL_ERROR_SSL:
            // The TCP stream ended without close_notify: the peer is gone all the same.
            if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return 0;
            }
            break;
        default:
            break;
    }
    ERR_clear_error();
    return IOT_RECEIVE_FAILED;
}

bool tls_session_holds_plaintext(tls_session* session) {
    // With a 16384-byte record and a 4096-byte buffer, one read leaves 12288 bytes here. They have
    // already left the socket, so waiting for it to become readable could stall.
    return session != nullptr && session->ssl != nullptr && SSL_pending(session->ssl) > 0;
}

long tls_session_write(tls_session* session, const unsigned char* buffer, size_t length,
                       char* reason, size_t reason_size) {
    ERR_clear_error();
    int count =
        SSL_write(session->ssl, buffer, length > INT_MAX ? INT_MAX : static_cast<int>(length));
    if (count > 0) {
        return count;
    }
    int error_class = SSL_get_error(session->ssl, count);
    if (error_class == SSL_ERROR_WANT_WRITE || error_class == SSL_ERROR_WANT_READ) {
        // The record may already be encrypted and held inside OpenSSL, so the next call must bring
        // the same bytes, and no fewer of them.
        return 0;
    }
    take_error_text(ERR_peek_last_error(),
                    error_class == SSL_ERROR_SYSCALL ? "the connection broke off" : "write refused",
                    reason, reason_size);
    return -1;
}

tls_progress tls_session_close_notify(tls_session* session) {
    ERR_clear_error();
    int result = SSL_shutdown(session->ssl);
    // 0 means that our close_notify went out and 1 that the peer's has arrived as well.
    if (result >= 0) {
        return TLS_DONE;  // sent; the peer's own close_notify is not waited for
    }
    int error_class = SSL_get_error(session->ssl, result);
    ERR_clear_error();
    return error_class == SSL_ERROR_WANT_WRITE ? TLS_WANT_WRITE : TLS_FAILED;
}

// The one interface of the TLS transport's back ends, as curl's vtls has one for its TLS
// libraries: iot_tls.cpp connects, waits, bounds and reports; a back end only speaks TLS. The
// platform chooses the back end (src/iot/tls/): the system's OpenSSL 3 on Linux, mbedtls 3.6
// linked into the Windows DLL. Both keep one policy:
//
//   - the server's certificate is verified, against the CA file the owner names, else the
//     system's trust (OpenSSL's default paths; the system's bundle and, on Windows, its ROOT
//     store); a CA file that cannot be loaded fails, and nothing falls back;
//   - the host name is checked against the certificate's names, an address (127.0.0.1, ::1)
//     against its iPAddress entries alone; a name goes to the server by SNI, an address never;
//   - TLS 1.2 at least, TLS 1.3 offered; ECDHE key exchange with AEAD suites only
//     (TARN_TLS_OFFERED below), no renegotiation, no compression, no session resumption;
//   - no client certificate.
//
// Ciphertext moves through a tls_wire that never waits: a back end that needs bytes that are
// not there yet says so (TLS_WANT_READ), and its caller waits for the socket.
#pragma once

#include <cstddef>

// The suites offered, in the order offered (TLS 1.3 first, then TLS 1.2), as the README lists
// them.
#define TARN_TLS_OFFERED                                                                       \
    "TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256 (TLS 1.3); " \
    "ECDHE-ECDSA-AES128-GCM-SHA256, ECDHE-RSA-AES128-GCM-SHA256, "                             \
    "ECDHE-ECDSA-AES256-GCM-SHA384, ECDHE-RSA-AES256-GCM-SHA384, "                             \
    "ECDHE-ECDSA-CHACHA20-POLY1305, ECDHE-RSA-CHACHA20-POLY1305 (TLS 1.2)"

typedef struct tls_session tls_session;

// Where a session's ciphertext goes and comes from.
typedef struct tls_wire {
    // Up to length bytes: the count sent, 0 when there is no room yet, -1 on a failure.
    long (*send)(void* wire, const unsigned char* buffer, size_t length);
    // Up to capacity bytes without waiting: the count, 0 when the peer closed, or
    // IOT_RECEIVE_NOTHING / IOT_RECEIVE_FAILED (iot_socket.h).
    long (*receive)(void* wire, unsigned char* buffer, size_t capacity);
    void* wire;
} tls_wire;

typedef enum tls_progress {
    TLS_DONE = 0,
    TLS_WANT_READ,   // call again once the socket is readable
    TLS_WANT_WRITE,  // call again once the socket has room
    TLS_FAILED,      // see tls_session_refusal
} tls_progress;

// Why a handshake failed.
typedef enum tls_refusal {
    TLS_REFUSAL_SETUP = 1,    // the back end could not set itself up (memory, random generator)
    TLS_REFUSAL_HANDSHAKE,    // no TLS both sides accept: not TLS, an old version, no common suite
    TLS_REFUSAL_CERTIFICATE,  // the server's certificate did not verify (its chain, its name)
} tls_refusal;

// The back end and its library's version, for log lines: "OpenSSL 3.0.17", "mbedtls 3.6.6".
const char* tls_backend_name(void);

// A session over wire (borrowed until tls_session_free). Null when the back end could not be
// set up; reason then says why.
tls_session* tls_session_new(const tls_wire* wire, char* reason, size_t reason_size);
void tls_session_free(tls_session* session);

// ---- the three phases of a connect ------------------------------------------------------------

// Trust: the CAs to verify the server against, from ca_file (a PEM file) or, null or empty, the
// system's. False, with the reason in words, when nothing could be loaded from a named file (or
// the system has no trust at all): nothing is to be contacted then.
bool tls_session_trust(tls_session* session, const char* ca_file, char* reason, size_t reason_size);

// Handshake: tls_session_begin once (host is the name or address the certificate must name;
// host_is_address selects the iPAddress check and sends no SNI), then tls_session_handshake
// until it is no longer TLS_WANT_*. After TLS_FAILED, tls_session_refusal tells why, in the
// back end's words ("wrong version number", "tlsv1 alert protocol version").
bool tls_session_begin(tls_session* session, const char* host, bool host_is_address, char* reason,
                       size_t reason_size);
tls_progress tls_session_handshake(tls_session* session);
tls_refusal tls_session_refusal(tls_session* session, char* reason, size_t reason_size);

// Verification, after a handshake that ended TLS_DONE: true when the server's certificate chain
// verified and names host; false with the reason in words ("certificate has expired").
bool tls_session_verified(tls_session* session, char* reason, size_t reason_size);

// The protocol version agreed on ("TLSv1.3") and the suite, after the handshake.
const char* tls_session_protocol(tls_session* session);
const char* tls_session_suite(tls_session* session);

// ---- data --------------------------------------------------------------------------------------

// Decrypted bytes, up to capacity: the count, 0 when the peer ended the stream (close_notify, or
// the end of the TCP stream), IOT_RECEIVE_NOTHING when none are there yet, IOT_RECEIVE_FAILED.
long tls_session_read(tls_session* session, unsigned char* buffer, size_t capacity);
// True when decrypted bytes wait to be read, so that the next read needs no wait.
bool tls_session_holds_plaintext(tls_session* session);
// Up to length bytes encrypted and sent: the count, 0 when the wire has no room yet (call again
// with the same bytes), -1 on a failure with the reason in words.
long tls_session_write(tls_session* session, const unsigned char* buffer, size_t length,
                       char* reason, size_t reason_size);
// Sends close_notify: TLS_DONE, TLS_WANT_WRITE (call again), or TLS_FAILED.
tls_progress tls_session_close_notify(tls_session* session);

// The TLS back end over mbedtls 3.6 LTS, linked into the Windows DLL (cross-built from Debian's
// source package with AES-NI by scripts/bootstrap-windows.sh). Ciphertext goes through the
// transport's wire, which never waits; trust comes from the CA file or the system's ROOT store.
#include <mbedtls/build_info.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "iot/iot_socket.h"
#include "iot/tls_backend.h"
#include "platform/platform_net.h"
#include "platform/system_certificates.h"

// Runs a client's TLS session over a transport that never blocks. The calls go in order: create
// the session, load the trusted authorities, bind the host, then repeat the handshake until it is
// done or has failed; reads and writes follow. mbedtls reaches the transport through two callbacks
// that turn "nothing now" into its want-read and want-write codes, and the session calls turn
// those back into results on which the caller waits and tries again. Failures are put into words
// in a buffer the caller supplies.
static_assert(MBEDTLS_VERSION_MAJOR == 3 && MBEDTLS_VERSION_MINOR == 6,
              "the Windows back end is written for mbedtls 3.6 LTS");
#if !defined(MBEDTLS_SSL_PROTO_TLS1_3) || !defined(MBEDTLS_SSL_PROTO_TLS1_2)
#error "mbedtls is built without TLS 1.2 or TLS 1.3"
#endif

namespace {

// Personalisation of the random generator: names this wrapper (19 characters).
constexpr char kPersonalisation[] = "tarn_iot_tls_client";
// The terminating zero is left out of the count, as it is in the length given to the seeding call.
static_assert(sizeof kPersonalisation - 1 == 19, "19-character personalisation text");

// ECDHE with AEAD suites only, in the order offered; 0 ends the list.
const int kSuites[] = {
    MBEDTLS_TLS1_3_AES_128_GCM_SHA256,
    MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
    MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    0,
};

// Cuts the text to fit and always terminates it; a null text becomes an empty one, and a null or
// zero-sized buffer is left alone.
void copy_text(const char* text, char* out, size_t out_size) {
    if (out != nullptr && out_size > 0) {
        std::snprintf(out, out_size, "%s", text != nullptr ? text : "");
    }
}

// mbedtls's words for one of its codes ("SSL - The connection indicated an EOF").
void describe(int code, char* out, size_t out_size) {
    if (out != nullptr && out_size > 0) {
        out[0] = '\0';
        mbedtls_strerror(code, out, out_size);
    }
}

}  // namespace

// The members point at one another once set up: ssl at conf, conf at ctr_drbg and cacert, ctr_drbg
// at entropy. A session must therefore stay where it was allocated and cannot be copied.
struct tls_session {
    tls_wire wire;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt cacert;
    // An address to find among the certificate's iPAddress entries (4 or 16 bytes), when the
    // host is one.
    unsigned char address[16];
    // 0 while the host is a name, which turns check_address off.
    size_t address_length;
    // The mbedtls code that ended the handshake, kept for tls_session_refusal.
    int failed_code;
};

namespace {

// A count of 0 from the wire means it takes nothing now, so mbedtls keeps the record and asks to
// be called again; a negative count ends the connection.
int wire_send(void* context, const unsigned char* buffer, size_t length) {
    tls_session* session = static_cast<tls_session*>(context);
    long sent = session->wire.send(session->wire.wire, buffer, length);
    if (sent > 0) {
        return static_cast<int>(sent);
    }
    return sent == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

// Unlike in wire_send, 0 is not "try later" here: it is passed on as the end of the stream, and
// IOT_RECEIVE_NOTHING stands for an empty wire.
int wire_receive(void* context, unsigned char* buffer, size_t capacity) {
    tls_session* session = static_cast<tls_session*>(context);
    long got = session->wire.receive(session->wire.wire, buffer, capacity);
    if (got >= 0) {
        return static_cast<int>(got);  // 0: the end of the stream
    }
    return got == IOT_RECEIVE_NOTHING ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

// The parser copies the bytes, so der need only last for this call.
int add_system_root(void* chain, const unsigned char* der, size_t der_length) {
    return mbedtls_x509_crt_parse_der(static_cast<mbedtls_x509_crt*>(chain), der, der_length);
}

// An address is named only by an iPAddress entry of the server's own certificate: its DNS names
// (*.0.0.1 included) do not count.
int check_address(void* context, mbedtls_x509_crt* certificate, int depth, uint32_t* flags) {
    tls_session* session = static_cast<tls_session*>(context);
    // mbedtls calls this for each certificate of the chain; depth 0 is the server's own, the only
    // one that has to name the host.
    if (depth != 0 || session->address_length == 0) {
        return 0;
    }
    // The first list node is part of the certificate itself. Without the extension its tag stays
    // 0, which is no iPAddress, so the loop ends and the mismatch is flagged.
    for (const mbedtls_x509_sequence* entry = &certificate->subject_alt_names; entry != nullptr;
         entry = entry->next) {
        if ((entry->buf.tag & MBEDTLS_ASN1_TAG_VALUE_MASK) == MBEDTLS_X509_SAN_IP_ADDRESS &&
            entry->buf.len == session->address_length &&
            std::memcmp(entry->buf.p, session->address, session->address_length) == 0) {
            return 0;
        }
    }
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    // The mismatch travels in the flags: a nonzero return would abort the verification as a fatal
    // error and lose the report of what was wrong.
    return 0;
}

// mbedtls's verification report on one line, its problems joined by "; ".
void verification_line(uint32_t flags, char* out, size_t out_size) {
    char report[512];
    int length = mbedtls_x509_crt_verify_info(report, sizeof report, "", flags);
    // No text to show, or more than the report holds: the raw flags are given instead.
    if (length <= 0) {
        std::snprintf(out, out_size, "verification flags 0x%x", static_cast<unsigned>(flags));
        return;
    }
    size_t used = 0;
    // One turn writes at most two characters, so asking for three free keeps a place for the
    // terminator. "A\nB\n" becomes "A; B": the last line break has nothing after it and is
    // dropped.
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

bool is_retry(int code) {
    return code == MBEDTLS_ERR_SSL_WANT_READ || code == MBEDTLS_ERR_SSL_WANT_WRITE;
}

}  // namespace

const char* tls_backend_name(void) { return "mbedtls " MBEDTLS_VERSION_STRING; }

// Returns a configured session without authorities or host, or null with the reason written. The
// caller owns it and gives it back through tls_session_free.
tls_session* tls_session_new(const tls_wire* wire, char* reason, size_t reason_size) {
    // TLS 1.3 runs on PSA crypto, which is set up once per process (thread-safe: mbedtls is
    // built with its threading layer).
    static std::once_flag psa_once;
    static psa_status_t psa_status = PSA_ERROR_BAD_STATE;
    // The result is kept for the whole process: if the setup fails, later sessions are refused
    // with the same code and it is not tried again.
    std::call_once(psa_once, [] { psa_status = psa_crypto_init(); });
    if (psa_status != PSA_SUCCESS) {
        std::snprintf(reason, reason_size, "PSA crypto could not be set up (%d)",
                      static_cast<int>(psa_status));
        return nullptr;
    }
    tls_session* session = new (std::nothrow) tls_session();
    if (session == nullptr || wire == nullptr) {
        delete session;
        copy_text("out of memory", reason, reason_size);
        return nullptr;
    }
    // The callbacks are copied, but the wire they work on is still the caller's and must outlive
    // the session.
    session->wire = *wire;
    // Every context is initialised before the first step that can fail, because tls_session_free
    // releases all five whatever point was reached.
    mbedtls_entropy_init(&session->entropy);
    mbedtls_ctr_drbg_init(&session->ctr_drbg);
    mbedtls_ssl_config_init(&session->conf);
    mbedtls_ssl_init(&session->ssl);
    mbedtls_x509_crt_init(&session->cacert);
    int ret = mbedtls_ctr_drbg_seed(&session->ctr_drbg, mbedtls_entropy_func, &session->entropy,
                                    reinterpret_cast<const unsigned char*>(kPersonalisation),
                                    sizeof kPersonalisation - 1);
    if (ret == 0) {
        ret = mbedtls_ssl_config_defaults(&session->conf, MBEDTLS_SSL_IS_CLIENT,
                                          MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    }
    if (ret != 0) {
        describe(ret, reason, reason_size);
        tls_session_free(session);
        return nullptr;
    }
    mbedtls_ssl_config* conf = &session->conf;
    // A chain that does not verify makes the handshake itself fail, instead of only leaving flags
    // to be looked at afterwards.
    mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &session->ctr_drbg);
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_3);
    // mbedtls keeps the pointer and does not copy the list, which is why kSuites is static.
    mbedtls_ssl_conf_ciphersuites(conf, kSuites);
    // Leaves out the pre-shared key modes, so each TLS 1.3 handshake makes a fresh key exchange
    // and authenticates by certificate.
    mbedtls_ssl_conf_tls13_key_exchange_modes(conf, MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL);
    mbedtls_ssl_conf_renegotiation(conf, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    mbedtls_ssl_conf_session_tickets(conf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
    // Still empty here: conf keeps the pointer, and tls_session_trust fills the chain before the
    // handshake reads it.
    mbedtls_ssl_conf_ca_chain(conf, &session->cacert, nullptr);
    // The handshake's waits are the transport's, within its one deadline.
    mbedtls_ssl_conf_read_timeout(conf, 0);
    return session;
}

void tls_session_free(tls_session* session) {
    if (session == nullptr) {
        return;
    }
    // Users go before what they point at: ssl before conf, conf before the chain and the
    // generator, the generator before its entropy source. No close_notify is sent here; that is
    // tls_session_close_notify's work.
    mbedtls_ssl_free(&session->ssl);  // wipes its buffers
    mbedtls_ssl_config_free(&session->conf);
    mbedtls_x509_crt_free(&session->cacert);
    mbedtls_ctr_drbg_free(&session->ctr_drbg);
    mbedtls_entropy_free(&session->entropy);
    delete session;
}

// A named file replaces the system's authorities and must yield at least one certificate. Without
// a name, the bundle file and the system store both add to one chain, and a bundle that cannot be
// read is no failure as long as the store supplies something.
bool tls_session_trust(tls_session* session, const char* ca_file, char* reason,
                       size_t reason_size) {
    const bool named = ca_file != nullptr && ca_file[0] != '\0';
    // Empty where the system has no bundle file (Windows).
    const char* file = named ? ca_file : platform::NetSystemCaBundlePath();
    int ret = 0;
    if (file[0] != '\0') {
        // A bundle may hold a few certificates mbedtls cannot read (a positive count); it
        // still serves as long as one authority was loaded. A named file is all there is.
        ret = mbedtls_x509_crt_parse_file(&session->cacert, file);
        // A parsed certificate has a version of at least 1, so 0 in the head of the chain means
        // that none was loaded.
        if (named && (ret < 0 || session->cacert.version == 0)) {
            if (ret < 0) {
                describe(ret, reason, reason_size);
            } else {
                copy_text("no certificate in it", reason, reason_size);
            }
            return false;
        }
    }
    if (!named) {
        platform::ForEachSystemRootCertificate(add_system_root, &session->cacert);
    }
    if (session->cacert.version == 0) {
        copy_text("no certificate in the system's bundle or store", reason, reason_size);
        return false;
    }
    return true;
}

bool tls_session_begin(tls_session* session, const char* host, bool host_is_address, char* reason,
                       size_t reason_size) {
    int ret = mbedtls_ssl_setup(&session->ssl, &session->conf);
    if (ret == 0) {
        if (host_is_address) {
            // No name: no SNI and no name check by mbedtls; the address is checked against the
            // iPAddress entries instead.
            session->address_length = mbedtls_x509_crt_parse_cn_inet_pton(host, session->address);
            ret = session->address_length == 0 ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA
                                               : mbedtls_ssl_set_hostname(&session->ssl, nullptr);
            mbedtls_ssl_set_verify(&session->ssl, check_address, session);
        } else {
            // One call sets both the name sent as SNI and the name the certificate must carry.
            ret = mbedtls_ssl_set_hostname(&session->ssl, host);
        }
    }
    if (ret != 0) {
        describe(ret, reason, reason_size);
        return false;
    }
    // The session is the context both callbacks get back. There is no receive function with a
    // timeout, as the wire returns at once.
    mbedtls_ssl_set_bio(&session->ssl, session, wire_send, wire_receive, nullptr);
    return true;
}

// Goes as far as the wire allows. After either "want" result the caller waits for that direction
// and calls again; mbedtls resumes where it stopped.
tls_progress tls_session_handshake(tls_session* session) {
    int ret = mbedtls_ssl_handshake(&session->ssl);
    if (ret == 0) {
        return TLS_DONE;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ) {
        return TLS_WANT_READ;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        return TLS_WANT_WRITE;
    }
    session->failed_code = ret;
    return TLS_FAILED;
}

// Meant for after TLS_FAILED, as it explains the code saved there. A certificate refusal lists the
// problems found, running out of memory counts as a setup failure, and the rest as a failed
// handshake.
tls_refusal tls_session_refusal(tls_session* session, char* reason, size_t reason_size) {
    if (session->failed_code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        verification_line(mbedtls_ssl_get_verify_result(&session->ssl), reason, reason_size);
        return TLS_REFUSAL_CERTIFICATE;
    }
    describe(session->failed_code, reason, reason_size);
    return session->failed_code == MBEDTLS_ERR_SSL_ALLOC_FAILED ? TLS_REFUSAL_SETUP
                                                                : TLS_REFUSAL_HANDSHAKE;
}

bool tls_session_verified(tls_session* session, char* reason, size_t reason_size) {
    uint32_t flags = mbedtls_ssl_get_verify_result(&session->ssl);
    // Clear flags alone are not enough: they must go with a certificate that was really presented.
    if (flags == 0 && mbedtls_ssl_get_peer_cert(&session->ssl) != nullptr) {
        return true;
    }
    if (flags == 0) {
        copy_text("the server showed no certificate", reason, reason_size);
    } else {
        verification_line(flags, reason, reason_size);
    }
    return false;
}

const char* tls_session_protocol(tls_session* session) {
    return mbedtls_ssl_get_version(&session->ssl);
}

const char* tls_session_suite(tls_session* session) {
    return mbedtls_ssl_get_ciphersuite(&session->ssl);
}

// Gives the number of bytes, 0 at the end of the stream, or one of the two IOT_RECEIVE codes. A
// close_notify and a bare end of the connection both count as the end.
long tls_session_read(tls_session* session, unsigned char* buffer, size_t capacity) {
    int ret = mbedtls_ssl_read(&session->ssl, buffer, capacity);
    if (ret > 0) {
        return ret;
    }
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF) {
        return 0;
    }
    // A TLS 1.3 session ticket (not kept) is no data either.
    return is_retry(ret) || ret == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET ? IOT_RECEIVE_NOTHING
                                                                               : IOT_RECEIVE_FAILED;
}

// Looks at decrypted bytes not yet read and at records already taken off the wire but not
// processed. The socket does not show these as readable, so waiting on it alone could stall with
// data at hand.
bool tls_session_holds_plaintext(tls_session* session) {
    return session != nullptr && (mbedtls_ssl_get_bytes_avail(&session->ssl) > 0 ||
                                  mbedtls_ssl_check_pending(&session->ssl) != 0);
}

// May take fewer bytes than given; the caller sends the rest. After 0 nothing is reported as
// taken, and mbedtls expects the next call to have the same buffer and length, since part of that
// record may be on its way.
long tls_session_write(tls_session* session, const unsigned char* buffer, size_t length,
                       char* reason, size_t reason_size) {
    int ret = mbedtls_ssl_write(&session->ssl, buffer, length);
    if (ret > 0) {
        return ret;
    }
    if (is_retry(ret)) {
        return 0;
    }
    describe(ret, reason, reason_size);
    return -1;
}

// Only sends the notice and does not wait for the peer's. On TLS_WANT_WRITE it has not all gone
// out, and the call is to be repeated.
tls_progress tls_session_close_notify(tls_session* session) {
    int ret = mbedtls_ssl_close_notify(&session->ssl);
    if (ret == 0) {
        return TLS_DONE;
    }
    return ret == MBEDTLS_ERR_SSL_WANT_WRITE ? TLS_WANT_WRITE : TLS_FAILED;
}

// The TLS variant of the transport, stacked on a plain socket record: the plain record makes
// the TCP connection (every resolved address in turn, each within 3 seconds) and does every
// wait, so that both variants connect, wait and read alike. TLS itself is the platform's back
// end (tls_backend.h: OpenSSL on Linux, mbedtls in the Windows DLL), with one policy on both.
//
// Trusted certificate authorities: the PEM file its owner names when it makes the record (the
// library's: config.ini's cafile), else the system's own (OpenSSL's default paths; on Windows
// the ROOT certificate store). A CA file that cannot be loaded fails the connect; verification
// is never skipped for want of one. No client certificate is presented. Verification is
// required, against the record's host name (a name by the certificate's DNS names, which also
// goes to the server by SNI; an address by its iPAddress entries, and no SNI). TLS 1.2 at
// least, TLS 1.3 offered, ECDHE with AEAD suites only.
//
// A connect that fails reports one line to the record's reporter, with the reason in the back
// end's words, and leaves the reason for iot_tls_failure_report.
#pragma once

#include <cstddef>

#include "iot/iot_network.h"

// Stacks TLS on tcp, a plain socket record made by iot_socket_network_init and not yet
// connected. The TLS record takes tcp over (tcp's context moves: tcp is left empty and must
// not be destroyed) and takes its host, port and reporter; tcp's timeout_ms stays the wait of
// each read. The TLS record's own timeout_ms (10,000) bounds the whole handshake;
// verify_server is set. ca_file names the trusted CAs' PEM file, borrowed like the host until
// the record is destroyed; null or empty: the system's. IOT_E_NULL_ARG without a usable tcp;
// nothing is taken then.
iot_status iot_tls_network_init_on(iot_network* network, iot_network* tcp, const char* ca_file);

// Why the last connect of a TLS record failed, in words on one line, into out, for the failures
// that have more to say than their name (network->connect_failure), for example:
//   IOT_CONNECT_FAILURE_CA_FILE      "CA file /x/ca.pem: No such file or directory"
//   IOT_CONNECT_FAILURE_HANDSHAKE    "tlsv1 alert protocol version" (the back end's words)
//   IOT_CONNECT_FAILURE_CERTIFICATE  "certificate has expired"
//   IOT_CONNECT_FAILURE_TIMED_OUT    "no answer to the TLS handshake within 10 s" (the TCP
//                                    connect's own time-out has no words here)
// False (out empty) for any other outcome, or when network is not a TLS record.
bool iot_tls_failure_report(iot_network* network, char* out, size_t out_size);

// The TLS back end of this build and its library's version: "OpenSSL 3.0.17", "mbedtls 3.6.6".
const char* iot_tls_backend_name();

// After a completed handshake: the protocol version and the suite agreed on ("TLSv1.3",
// "TLS_AES_128_GCM_SHA256"). False when network is no connected TLS record.
bool iot_tls_agreed(iot_network* network, const char** protocol, const char** suite);

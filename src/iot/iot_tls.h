// The TLS variant of the transport, over mbedtls, stacked on a plain socket record: the plain
// record makes the TCP connection (every resolved address in turn, each within 3 seconds) and
// does every wait, so that both variants connect, wait and read alike.
//
// Trusted certificate authorities: the PEM file its owner names when it makes the record (the
// library's: config.ini's cafile), else the system's own (its bundle file, and on Windows its
// ROOT certificate store). A CA file that cannot be loaded fails the connect; verification is
// never skipped for want of one. No client certificate is presented. Verification is required,
// against the record's host name, which also goes to the server as its name (SNI).
#pragma once

#include <cstddef>

#include "iot/iot_network.h"

// Stacks TLS on tcp, a plain socket record made by iot_socket_network_init and not yet
// connected. The TLS record takes tcp over (tcp's context moves: tcp is left empty and must
// not be destroyed) and takes its host and port; tcp's timeout_ms stays the wait of each read.
// The TLS record's own timeout_ms (10,000) bounds each read of the handshake; verify_server is
// set. ca_file names the trusted CAs' PEM file, borrowed like the host until the record is
// destroyed; null or empty: the system's. IOT_E_NULL_ARG without a usable tcp; nothing is
// taken then.
iot_status iot_tls_network_init_on(iot_network* network, iot_network* tcp, const char* ca_file);

// Why the last connect of a TLS record failed, in words on one line, into out, for the failures
// that have more to say than their name (network->connect_failure):
//   IOT_CONNECT_FAILURE_CA_FILE      "CA file /x/ca.pem: PK - Read/write of file failed"
//   IOT_CONNECT_FAILURE_HANDSHAKE    mbedtls's reason: "SSL - The connection indicated an EOF"
//   IOT_CONNECT_FAILURE_CERTIFICATE  mbedtls's verification report, its problems joined by
//                                    "; " ("The certificate is not correctly signed by the
//                                    trusted CA")
// False (out empty) for any other outcome, or when network is not a TLS record.
bool iot_tls_failure_report(iot_network* network, char* out, size_t out_size);

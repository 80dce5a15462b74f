// The TLS variant of the transport (initialiser in iot_network.h), over mbedtls.
//
// Trusted certificate authorities: the PEM file named by key "cafile" of section "TarnCloud"
// in config.ini beside the process's executable (a relative name is taken from that folder),
// else the system's bundle. A CA file that cannot be loaded fails the connect; verification is
// never skipped for want of one. No client certificate is presented.
#pragma once

#include <cstddef>

#include "iot/iot_network.h"

// The CA file that the next connect will load, into out (terminated). Returns its length,
// or 0 when it does not fit.
size_t iot_tls_ca_file(char* out, size_t out_size);

// The TLS variant of the transport (initialiser in iot_network.h), over mbedtls.
//
// Trusted certificate authorities: the PEM file named by key "cafile" of section "TarnCloud"
// in config.ini of the library's files folder (platform::FilesFolder: beside the process's
// executable, or TARNCLOUD_HOME; a relative name is taken from that folder),
// else the system's own (its bundle file, and on Windows its ROOT certificate store). A CA file
// that cannot be loaded fails the connect; verification is never skipped for want of one. No
// client certificate is presented.
#pragma once

#include <cstddef>

#include "iot/iot_network.h"

// The CA file that the next connect will load, into out (terminated): the named file, or the
// system's bundle (empty where the system has none, as on Windows). *named (optional) tells
// whether config.ini named it. False when the name does not fit.
bool iot_tls_ca_file(char* out, size_t out_size, bool* named);

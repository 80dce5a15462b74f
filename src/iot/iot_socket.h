// The plain socket variant of the transport (initialiser in iot_network.h) and the
// diagnostics that the transports, the HTTP client and the MQTT client write to standard
// output.
#pragma once

#include <cstdio>

#include "iot/iot_network.h"

// Writes "ERROR: <function> L#<line> " followed by the formatted text and "\n" to standard
// output, as one unit (so lines of different threads do not mix).
void iot_report(const char* level, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define IOT_REPORT_ERROR(...) iot_report("ERROR: ", __func__, __LINE__, __VA_ARGS__)
#define IOT_REPORT_WARN(...) iot_report("WARN:  ", __func__, __LINE__, __VA_ARGS__)

// Resolves host, connects an IPv4 TCP socket within 3 seconds and returns it in blocking mode,
// or -1 (each failure reported). The caller owns the start of the socket library: the plain
// variant's connect operation (init_winsock) starts it once per attempt and releases it when
// the attempt fails or, later, when the socket is closed.
int socket_connect(const char* host, uint16_t port);

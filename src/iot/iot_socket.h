// The plain socket variant of the transport (initialiser in iot_network.h) and the
// diagnostics that the transports, the HTTP client and the MQTT client write to standard
// output.
#pragma once

#include <cstdio>

#include "iot/iot_network.h"
#include "platform/platform_net.h"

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

// How a bounded connect ended.
enum iot_connect_outcome {
    IOT_CONNECT_DONE,          // connected, the socket back in blocking mode
    IOT_CONNECT_MODE_FAILED,   // the socket's blocking mode could not be switched
    IOT_CONNECT_FAILED,        // the connect failed at once
    IOT_CONNECT_WAIT_FAILED,   // the wait for the connect failed
    IOT_CONNECT_TIMED_OUT,     // no answer within 3 seconds
    IOT_CONNECT_SOCKET_ERROR,  // the wait ended with a failed connect (refused, unreachable)
};

// Connects socket_handle to address without waiting longer than 3 seconds for an answer: a
// non-blocking connect, one wait for it, the socket's own error, then blocking mode again.
// Reports nothing and never closes the socket; *error_out (optional) receives the error number
// of a failure (0 when there is none to give).
iot_connect_outcome iot_connect_bounded(int socket_handle, const platform::NetAddress& address,
                                        int* error_out);

// The plain socket variant of the transport (initialiser in iot_network.h) and the parts of it
// that a variant stacked on it (TLS) reads and writes through.
#pragma once

#include <cstddef>

#include "iot/iot_network.h"
#include "platform/platform_net.h"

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
// non-blocking connect, a wait for it, the socket's own error, then blocking mode again. A stop
// flag (optional) that is set ends the wait within 100 ms, as timed out. Reports nothing and
// never closes the socket; *error_out (optional) receives the error number of a failure (0 when
// there is none to give).
iot_connect_outcome iot_connect_bounded(int socket_handle, const platform::NetAddress& address,
                                        int* error_out,
                                        const std::atomic<int32_t>* stop = nullptr);

// ---- reading and writing through a plain record ----------------------------------------------

// What one receive gave besides bytes (> 0) and a closed peer (0).
constexpr long IOT_RECEIVE_NOTHING = -1;  // nothing there yet
constexpr long IOT_RECEIVE_FAILED = -2;

// A byte stream on a connected plain record: the socket itself, or a session on it (TLS) that
// receives through the socket and may hold bytes it already took from it.
typedef struct iot_stream {
    iot_network* tcp;  // its socket, and timeout_ms: how long one wait of a read lasts
    // At most capacity bytes, without waiting: a count, 0 (closed) or IOT_RECEIVE_*.
    long (*receive)(void* source, unsigned char* buffer, size_t capacity);
    // True when the next receive needs no wait for the socket (may be null: never).
    bool (*holds_bytes)(void* source);
    void* source;
    // The record whose closed_by_peer a receive of 0 (the peer ended the stream) sets: the
    // plain record itself, or the TLS record stacked on it.
    iot_network* reader;
} iot_stream;

// Reads n bytes into buffer, as the read contract of iot_network.h says. Each pass waits up to
// tcp->timeout_ms for the socket to become readable (no wait while the source holds bytes) and
// receives what is there; the caller's timer is looked at between passes, so a read of nothing
// lasts one wait. When some but not all bytes came before the timer ran out, the tail gives them
// 3 more seconds. A read whose timer had run out before it began waits for nothing, tail
// included: it takes what the socket or the source holds now (one receive), IOT_E_READ_TIMEOUT
// with that count when it is fewer than n. *have receives the count whatever the result. IOT_OK: all
// n; IOT_E_READ_TIMEOUT: fewer; IOT_E_READ: the peer closed (reader->closed_by_peer set), or the
// wait or a receive failed.
iot_status iot_stream_read(const iot_stream* stream, unsigned char* buffer, size_t n,
                           iot_timer* timer, size_t* have);

// Whatever arrives, up to capacity, within 3 seconds: IOT_OK with at least one byte in
// *out_count, else 0 there and IOT_E_READ_TIMEOUT, or IOT_E_READ (closed, reader->closed_by_peer
// set, or failed).
iot_status iot_stream_read_some(const iot_stream* stream, unsigned char* buffer, size_t capacity,
                                size_t* out_count);

// Waits, in short slices, until the socket is readable or the timer (on the replaceable clock)
// runs out. True when readable, or when the wait failed (the receive then reports it).
bool iot_socket_wait_readable(int socket_handle, const iot_timer* timer);

// One receive of at most capacity bytes that does not wait: a count, 0 (closed) or
// IOT_RECEIVE_*.
long iot_socket_receive(int socket_handle, unsigned char* buffer, size_t capacity);

// One send of at most length bytes that waits at most one short slice for room: the count
// (> 0), 0 when there was no room yet, -1 on a failure (platform::NetLastError tells which).
// Never raises a broken-pipe signal.
long iot_socket_send_some(int socket_handle, const unsigned char* buffer, size_t length);

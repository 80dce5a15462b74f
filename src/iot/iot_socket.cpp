// Plain TCP transport over the platform's socket calls (Windows sockets in shape), and the
// connect, waits and read loops that the TLS variant stacked on it goes through.
#include "iot/iot_socket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "log/report.h"
#include "platform/platform_net.h"

namespace {

constexpr uint32_t kConnectWaitMs = 3000;
constexpr uint32_t kConnectSliceMs = 100;
constexpr uint32_t kTailWaitMs = 3000;
// Longest single wait inside the bounded loops below, so that the caller's timer (which runs
// on the replaceable clock) is looked at often.
constexpr uint32_t kWaitSliceMs = 20;
// Addresses of one host name tried in turn, at most.
constexpr size_t kMaxAddresses = 16;

struct socket_context {
    int socket_handle;
};

socket_context* context_of(const iot_network* network) {
    return static_cast<socket_context*>(network->context);
}

// The socket of the record, -1 when there is none (also after destroy).
int socket_of(const iot_network* network) {
    const socket_context* context = context_of(network);
    return context != nullptr ? context->socket_handle : -1;
}

bool would_block_or_interrupted(int error) {
    return error == platform::kNetWouldBlock || error == platform::kNetInterrupted;
}

void close_socket(socket_context* context) {
    if (context->socket_handle >= 0) {
        platform::NetClose(context->socket_handle);
        platform::NetCleanup();
        context->socket_handle = -1;
    }
}

bool holds_bytes(const iot_stream* stream) {
    return stream->holds_bytes != nullptr && stream->holds_bytes(stream->source);
}

// The plain variant's own stream: the socket, received from directly.
long receive_from_socket(void* source, unsigned char* buffer, size_t capacity) {
    return iot_socket_receive(socket_of(static_cast<iot_network*>(source)), buffer, capacity);
}

iot_stream socket_stream(iot_network* network) {
    return iot_stream{network, receive_from_socket, nullptr, network, network};
}

// One more chance for the missing bytes of a read: 3 seconds of its own. A close or failure
// ends it early; *ended (optional) then tells which: IOT_E_READ.
size_t read_tail(const iot_stream* stream, unsigned char* buffer, size_t n, size_t have,
                 bool* ended) {
    int socket_handle = socket_of(stream->tcp);
    iot_timer tail_timer;
    iot_timer_start_ms(&tail_timer, kTailWaitMs);
    while (have < n && !iot_timer_expired(&tail_timer)) {
        if (!holds_bytes(stream) && !iot_socket_wait_readable(socket_handle, &tail_timer)) {
            break;
        }
        long received = stream->receive(stream->source, buffer + have, n - have);
        if (received > 0) {
            have += static_cast<size_t>(received);
        } else if (received != IOT_RECEIVE_NOTHING) {
            if (received == 0) {
                stream->reader->closed_by_peer = 1;
            }
            *ended = true;
            break;
        }
    }
    return have;
}

// Why a connect to one address ended as it did, for the owner of the record.
iot_connect_failure failure_of(iot_connect_outcome outcome, int error) {
    if (outcome == IOT_CONNECT_TIMED_OUT) {
        return IOT_CONNECT_FAILURE_TIMED_OUT;
    }
    if (outcome == IOT_CONNECT_FAILED || outcome == IOT_CONNECT_SOCKET_ERROR) {
        switch (platform::NetClassifyConnectError(error)) {
            case platform::NetConnectError::kRefused:
                return IOT_CONNECT_FAILURE_REFUSED;
            case platform::NetConnectError::kTimedOut:
                return IOT_CONNECT_FAILURE_TIMED_OUT;
            case platform::NetConnectError::kOther:
                break;
        }
    }
    return IOT_CONNECT_FAILURE_UNREACHABLE;
}

// Resolves host, then connects to its addresses in turn, each within 3 seconds, and returns
// the first socket that connects (blocking), or -1 with *failure set. Only a connect that fails
// as a whole is reported, with the failure of its last address.
int socket_connect(const char* host, uint16_t port, const iot_reporter* reporter,
                   iot_connect_failure* failure, const std::atomic<int32_t>* stop) {
    platform::NetAddress addresses[kMaxAddresses];
    size_t count =
        host != nullptr ? platform::NetResolve(host, port, false, addresses, kMaxAddresses) : 0;
    if (count == 0) {
        // The reports keep their established texts, though neither gethostbyname nor select
        // is called any more.
        IOT_REPORT_ERROR_TO(reporter, "gethostbyname failed: %s\n",
                            host != nullptr ? host : "(null)");
        *failure = IOT_CONNECT_FAILURE_NOT_RESOLVED;
        return -1;
    }
    *failure = IOT_CONNECT_FAILURE_NO_SOCKET;
    iot_connect_outcome outcome = IOT_CONNECT_DONE;
    int error = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && stop != nullptr && stop->load() != 0) {
            break;
        }
        int socket_handle = platform::NetSocketFor(addresses[i]);
        if (socket_handle < 0) {
            continue;
        }
        outcome = iot_connect_bounded(socket_handle, addresses[i], &error, stop);
        if (outcome == IOT_CONNECT_DONE) {
            *failure = IOT_CONNECT_FAILURE_NONE;
            return socket_handle;
        }
        platform::NetClose(socket_handle);
        *failure = failure_of(outcome, error);
    }
    if (*failure == IOT_CONNECT_FAILURE_NO_SOCKET) {
        IOT_REPORT_ERROR_TO(reporter, "socket error\n");
        return -1;
    }
    switch (outcome) {
        case IOT_CONNECT_DONE:
        case IOT_CONNECT_MODE_FAILED:
            IOT_REPORT_ERROR_TO(reporter, "socket error\n");
            break;
        case IOT_CONNECT_FAILED:
            IOT_REPORT_ERROR_TO(reporter, "connect error : errno=%d\n", error);
            break;
        case IOT_CONNECT_WAIT_FAILED:
            IOT_REPORT_ERROR_TO(reporter, "network error in connect\n");
            break;
        case IOT_CONNECT_TIMED_OUT:
            IOT_REPORT_ERROR_TO(reporter, "connect time out\n");
            break;
        case IOT_CONNECT_SOCKET_ERROR:
            IOT_REPORT_ERROR_TO(reporter, "other error when select : errno=%d\n", error);
            break;
    }
    return -1;
}

int iot_socket_get_socket(iot_network* network) { return socket_of(network); }

// The plain connect keeps its Windows name on every system: its reports carry it.
iot_status init_winsock(iot_network* network, const iot_connect_params* params) {
    if (network == nullptr || network->context == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (params != nullptr) {
        network->host = params->host;
        network->port = params->port;
        network->timeout_ms = params->timeout_ms;
    }
    socket_context* context = context_of(network);
    // A reconnect on the same record first lets go of the previous socket.
    close_socket(context);
    network->closed_by_peer = 0;
    int startup_error = platform::NetStartup(0x0202);
    if (startup_error != 0) {
        IOT_REPORT_ERROR_TO(network->reporter, "wsa startup failed: %d\n", startup_error);
        network->connect_failure = IOT_CONNECT_FAILURE_STARTUP;
        return IOT_E_TCP_CONNECT;
    }
    context->socket_handle =
        socket_connect(network->host, network->port, network->reporter, &network->connect_failure,
                       network->stop);
    if (context->socket_handle < 0) {
        // Every failed attempt releases its start, whichever step failed.
        platform::NetCleanup();
        return IOT_E_TCP_CONNECT;
    }
    return IOT_OK;
}

iot_status iot_socket_read(iot_network* network, unsigned char* buffer, size_t n, iot_timer* timer,
                           size_t* out_count) {
    if (network == nullptr || buffer == nullptr || timer == nullptr || out_count == nullptr) {
        return IOT_E_NULL_ARG;
    }
    iot_stream stream = socket_stream(network);
    return iot_stream_read(&stream, buffer, n, timer, out_count);
}

iot_status iot_socket_read_some(iot_network* network, unsigned char* buffer, size_t capacity,
                                size_t* out_count) {
    if (network == nullptr || buffer == nullptr || out_count == nullptr || capacity == 0) {
        return IOT_E_NULL_ARG;
    }
    iot_stream stream = socket_stream(network);
    return iot_stream_read_some(&stream, buffer, capacity, out_count);
}

iot_status iot_socket_write(iot_network* network, const unsigned char* buffer, size_t n,
                            iot_timer* timer, size_t* out_count) {
    if (network == nullptr || timer == nullptr || out_count == nullptr ||
        (buffer == nullptr && n > 0)) {
        return IOT_E_NULL_ARG;
    }
    int socket_handle = socket_of(network);
    size_t written = 0;
    iot_status status = IOT_OK;
    if (n > 0 && socket_handle < 0) {
        status = IOT_E_WRITE;
    }
    while (status == IOT_OK && written < n && !iot_timer_expired(timer)) {
        long sent = iot_socket_send_some(socket_handle, buffer + written, n - written);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
        } else if (sent < 0) {
            IOT_REPORT_ERROR_TO(network->reporter, "socket send failed with error: errno=%d\n",
                                platform::NetLastError());
            // A peer that closed in order refuses what comes after: the write is the first to
            // meet that end, and the loss is the peer's close all the same.
            if (platform::NetPeerEnded(socket_handle)) {
                network->closed_by_peer = 1;
            }
            status = IOT_E_WRITE;
        }
    }
    *out_count = written;
    if (status == IOT_OK && written != n) {
        status = IOT_E_WRITE_TIMEOUT;
    }
    return status;
}

iot_status iot_socket_disconnect(iot_network* network) {
    if (network != nullptr && network->context != nullptr) {
        close_socket(context_of(network));
    }
    return IOT_OK;
}

iot_status iot_socket_link_check(iot_network*) { return IOT_ST_LINK_UP; }

iot_status iot_socket_destroy(iot_network* network) {
    if (network != nullptr && network->context != nullptr) {
        close_socket(context_of(network));
        delete context_of(network);
        network->context = nullptr;
    }
    return IOT_OK;
}

const iot_network_ops kSocketOps = {
    .get_socket = iot_socket_get_socket,
    .connect = init_winsock,
    .read = iot_socket_read,
    .read_some = iot_socket_read_some,
    .write = iot_socket_write,
    .disconnect = iot_socket_disconnect,
    .link_check = iot_socket_link_check,
    .destroy = iot_socket_destroy,
};

}  // namespace

iot_connect_outcome iot_connect_bounded(int socket_handle, const platform::NetAddress& address,
                                        int* error_out, const std::atomic<int32_t>* stop) {
    int error = 0;
    iot_connect_outcome outcome = IOT_CONNECT_DONE;
    if (platform::NetSetNonBlocking(socket_handle, true) != 0) {
        error = platform::NetLastError();
        outcome = IOT_CONNECT_MODE_FAILED;
    } else if (platform::NetConnectTo(socket_handle, address) != 0) {
        error = platform::NetLastError();
        if (error != platform::kNetWouldBlock) {
            outcome = IOT_CONNECT_FAILED;
        } else {
            error = 0;
            bool readable = false;
            bool writable = false;
            // In slices, so that the owner's stop ends the wait (as a time-out) within one.
            int ready = 0;
            for (uint32_t waited = 0; ready == 0 && waited < kConnectWaitMs;
                 waited += kConnectSliceMs) {
                if (stop != nullptr && stop->load() != 0) {
                    break;
                }
                ready = platform::NetWait(socket_handle, true, true,
                                          std::min(kConnectSliceMs, kConnectWaitMs - waited),
                                          &readable, &writable);
            }
            if (ready < 0) {
                error = platform::NetLastError();
                outcome = IOT_CONNECT_WAIT_FAILED;
            } else if (ready == 0) {
                outcome = IOT_CONNECT_TIMED_OUT;
            } else {
                // A refused connect shows the socket readable and writable at once here: only
                // the socket's own error tells a connection from a failure.
                int pending = platform::NetSocketError(socket_handle);
                if (!writable || pending != 0) {
                    error = pending > 0 ? pending : platform::NetLastError();
                    outcome = IOT_CONNECT_SOCKET_ERROR;
                }
            }
        }
    }
    // Packets in flight together go out as they are written, not one per round trip (a
    // failure only costs speed).
    if (outcome == IOT_CONNECT_DONE) {
        (void)platform::NetSetNoDelay(socket_handle);
    }
    // Reads and writes bound their own waits; the connected socket is handed out blocking.
    if (outcome == IOT_CONNECT_DONE && platform::NetSetNonBlocking(socket_handle, false) != 0) {
        error = platform::NetLastError();
        outcome = IOT_CONNECT_MODE_FAILED;
    }
    if (error_out != nullptr) {
        *error_out = error;
    }
    return outcome;
}

bool iot_socket_wait_readable(int socket_handle, const iot_timer* timer) {
    do {
        bool readable = false;
        int ready = platform::NetWait(socket_handle, true, false, kWaitSliceMs, &readable, nullptr);
        if (ready < 0 || readable) {
            return true;
        }
    } while (!iot_timer_expired(timer));
    return false;
}

long iot_socket_receive(int socket_handle, unsigned char* buffer, size_t capacity) {
    long received = platform::NetRecv(socket_handle, buffer, capacity, true);
    if (received >= 0) {
        return received;
    }
    return would_block_or_interrupted(platform::NetLastError()) ? IOT_RECEIVE_NOTHING
                                                                : IOT_RECEIVE_FAILED;
}

long iot_socket_send_some(int socket_handle, const unsigned char* buffer, size_t length) {
    // A peer that stops reading must not block the caller past its timer.
    bool writable = false;
    if (platform::NetWait(socket_handle, false, true, kWaitSliceMs, nullptr, &writable) == 0) {
        return 0;
    }
    long sent = platform::NetSend(socket_handle, buffer, length, true);
    if (sent >= 0) {
        return sent;
    }
    return would_block_or_interrupted(platform::NetLastError()) ? 0 : -1;
}

iot_status iot_stream_read(const iot_stream* stream, unsigned char* buffer, size_t n,
                           iot_timer* timer, size_t* have_out) {
    *have_out = 0;
    if (n == 0) {
        return IOT_OK;
    }
    int socket_handle = socket_of(stream->tcp);
    if (socket_handle < 0) {
        return IOT_E_READ;
    }
    // A read whose timer has already run out takes only what is there now: no wait at all, not
    // even for the rest of what it asked for.
    const bool ran_out = iot_timer_expired(timer);
    const uint32_t wait_ms = ran_out ? 0 : stream->tcp->timeout_ms;
    size_t have = 0;
    do {
        if (!holds_bytes(stream)) {
            bool readable = false;
            int ready = platform::NetWait(socket_handle, true, false, wait_ms, &readable, nullptr);
            if (ready < 0) {
                *have_out = have;
                return IOT_E_READ;
            }
            if (!readable) {
                continue;
            }
        }
        long received = stream->receive(stream->source, buffer + have, n - have);
        if (received > 0) {
            have += static_cast<size_t>(received);
        } else if (received != IOT_RECEIVE_NOTHING) {
            if (received == 0) {
                stream->reader->closed_by_peer = 1;
            }
            *have_out = have;
            return IOT_E_READ;
        }
    } while (have < n && !iot_timer_expired(timer));
    bool ended = false;
    if (have > 0 && have < n && !ran_out) {
        have = read_tail(stream, buffer, n, have, &ended);
    }
    *have_out = have;
    if (have == n) {
        return IOT_OK;
    }
    return ended ? IOT_E_READ : IOT_E_READ_TIMEOUT;
}

iot_status iot_stream_read_some(const iot_stream* stream, unsigned char* buffer, size_t capacity,
                                size_t* out_count) {
    *out_count = 0;
    int socket_handle = socket_of(stream->tcp);
    if (socket_handle < 0) {
        return IOT_E_READ;
    }
    iot_timer deadline;
    iot_timer_start_ms(&deadline, kTailWaitMs);
    for (;;) {
        // Wait for data instead of spinning, and never block past the deadline.
        if (!holds_bytes(stream) && !iot_socket_wait_readable(socket_handle, &deadline)) {
            return IOT_E_READ_TIMEOUT;
        }
        long received = stream->receive(stream->source, buffer, capacity);
        if (received > 0) {
            *out_count = static_cast<size_t>(received);
            return IOT_OK;
        }
        if (received != IOT_RECEIVE_NOTHING) {
            if (received == 0) {
                stream->reader->closed_by_peer = 1;
            }
            return IOT_E_READ;
        }
        if (iot_timer_expired(&deadline)) {
            return IOT_E_READ_TIMEOUT;
        }
    }
}

iot_status iot_socket_network_init(iot_network* network, const char* host, uint16_t port,
                                   uint32_t timeout_ms) {
    if (network == nullptr) {
        return IOT_E_NULL_ARG;
    }
    socket_context* context = new (std::nothrow) socket_context{-1};
    if (context == nullptr) {
        return IOT_E_FAIL;
    }
    network->ops = kSocketOps;
    network->name = "tcp";
    network->host = host;
    network->port = port;
    network->timeout_ms = timeout_ms;
    network->verify_server = 0;
    network->closed_by_peer = 0;
    network->context = context;
    network->connect_failure = IOT_CONNECT_FAILURE_NONE;
    network->reporter = nullptr;
    network->stop = nullptr;
    return IOT_OK;
}

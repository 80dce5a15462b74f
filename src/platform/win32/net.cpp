#include <atomic>
#include <climits>
#include <mutex>
#include <set>

#include "platform/platform_net.h"

// The socket headers first: windows.h would bring in the old ones otherwise.
#include <winsock2.h>
#include <ws2tcpip.h>
// then the rest of the system's.
#include <windows.h>

namespace platform {
namespace {

std::atomic<int> g_startup_balance{0};

// Windows cannot tell whether a socket is non-blocking: remember the ones switched to it.
std::mutex g_mode_lock;
std::set<NetSocket> g_non_blocking;

bool IsNonBlocking(NetSocket socket) {
    std::lock_guard<std::mutex> guard(g_mode_lock);
    return g_non_blocking.count(socket) != 0;
}

void NoteMode(NetSocket socket, bool non_blocking) {
    std::lock_guard<std::mutex> guard(g_mode_lock);
    if (non_blocking) {
        g_non_blocking.insert(socket);
    } else {
        g_non_blocking.erase(socket);
    }
}

// A socket of this 32-bit library fits the transport's signed handle; INVALID_SOCKET is -1.
SOCKET ToSystem(NetSocket socket) { return static_cast<SOCKET>(socket); }

int ClampLength(size_t length) {
    return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// Asks select whether a receive would return at once (for don't-wait receives on a blocking
// socket: Windows sockets have no per-call non-blocking flag).
bool ReadableNow(SOCKET socket) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval no_wait{0, 0};
    int ready = select(0, &set, nullptr, nullptr, &no_wait);
    if (ready == 0) {
        WSASetLastError(WSAEWOULDBLOCK);
    }
    return ready > 0;
}

}  // namespace

int NetStartup(uint16_t version) {
    WSADATA data;
    int error = WSAStartup(version, &data);
    if (error != 0) {
        return error;
    }
    g_startup_balance.fetch_add(1);
    return 0;
}

void NetCleanup() {
    if (WSACleanup() == 0) {
        g_startup_balance.fetch_sub(1);
    }
}

int NetStartupBalance() { return g_startup_balance.load(); }

// Would block is 10035 (WSAEWOULDBLOCK) and interrupted 10004 (WSAEINTR) here already.
int NetLastError() { return WSAGetLastError(); }

NetSocket NetSocketFor(const NetAddress& address) {
    SOCKET created = socket(address.family, SOCK_STREAM, IPPROTO_TCP);
    if (created == INVALID_SOCKET) {
        return kInvalidSocket;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0);
    return static_cast<NetSocket>(created);
}

int NetConnectTo(NetSocket socket, const NetAddress& address) {
    if (connect(ToSystem(socket), reinterpret_cast<const sockaddr*>(address.storage),
                static_cast<int>(address.length)) == 0) {
        return 0;
    }
    return -1;
}

int NetSetNonBlocking(NetSocket socket, bool non_blocking) {
    u_long mode = non_blocking ? 1UL : 0UL;
    if (ioctlsocket(ToSystem(socket), FIONBIO, &mode) != 0) {
        return -1;
    }
    NoteMode(socket, non_blocking);
    return 0;
}

int NetSetNoDelay(NetSocket socket) {
    BOOL on = TRUE;
    if (setsockopt(ToSystem(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
        return -1;
    }
    return 0;
}

int NetWait(NetSocket socket, bool want_read, bool want_write, uint32_t timeout_ms, bool* readable,
            bool* writable) {
    SOCKET system_socket = ToSystem(socket);
    fd_set read_set;
    fd_set write_set;
    fd_set error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    if (want_read) {
        FD_SET(system_socket, &read_set);
    }
    if (want_write) {
        FD_SET(system_socket, &write_set);
        // A failed connect shows only in the exception set here; elsewhere it makes the socket
        // readable and writable. Count it as ready in both, so callers read the socket's error.
        FD_SET(system_socket, &error_set);
    }
    timeval timeout;
    timeout.tv_sec = static_cast<long>(timeout_ms / 1000U);
    timeout.tv_usec = static_cast<long>(timeout_ms % 1000U) * 1000L;
    int result = select(0, want_read ? &read_set : nullptr, want_write ? &write_set : nullptr,
                        want_write ? &error_set : nullptr, &timeout);
    bool is_readable = false;
    bool is_writable = false;
    if (result > 0) {
        bool failed = want_write && FD_ISSET(system_socket, &error_set);
        is_readable = want_read && (FD_ISSET(system_socket, &read_set) || failed);
        is_writable = want_write && (FD_ISSET(system_socket, &write_set) || failed);
    }
    if (readable != nullptr) {
        *readable = is_readable;
    }
    if (writable != nullptr) {
        *writable = is_writable;
    }
    if (result == SOCKET_ERROR) {
        return -1;
    }
    return (is_readable ? 1 : 0) + (is_writable ? 1 : 0);
}

int NetSocketError(NetSocket socket) {
    int pending = 0;
    int length = sizeof pending;
    if (getsockopt(ToSystem(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending),
                   &length) != 0) {
        return -1;
    }
    return pending;
}

NetConnectError NetClassifyConnectError(int error) {
    if (error == WSAECONNREFUSED) {
        return NetConnectError::kRefused;
    }
    return error == WSAETIMEDOUT ? NetConnectError::kTimedOut : NetConnectError::kOther;
}

long NetSend(NetSocket socket, const void* data, size_t length, bool dont_wait) {
    SOCKET system_socket = ToSystem(socket);
    // A blocking send would wait until every byte is buffered, however long the peer stalls:
    // a don't-wait send on a blocking socket goes out in non-blocking mode, taking what fits.
    bool switch_mode = dont_wait && !IsNonBlocking(socket);
    u_long mode = 1UL;
    if (switch_mode && ioctlsocket(system_socket, FIONBIO, &mode) != 0) {
        return -1;
    }
    int sent = send(system_socket, static_cast<const char*>(data), ClampLength(length), 0);
    if (switch_mode) {
        int send_error = WSAGetLastError();
        mode = 0UL;
        ioctlsocket(system_socket, FIONBIO, &mode);
        WSASetLastError(send_error);
    }
    return sent == SOCKET_ERROR ? -1L : static_cast<long>(sent);
}

long NetRecv(NetSocket socket, void* buffer, size_t capacity, bool dont_wait) {
    SOCKET system_socket = ToSystem(socket);
    if (dont_wait && !IsNonBlocking(socket) && !ReadableNow(system_socket)) {
        return -1;
    }
    int received = recv(system_socket, static_cast<char*>(buffer), ClampLength(capacity), 0);
    return received == SOCKET_ERROR ? -1L : static_cast<long>(received);
}

bool NetPeerEnded(NetSocket socket) {
    const int saved = WSAGetLastError();
    SOCKET system_socket = ToSystem(socket);
    char byte = 0;
    const bool ended =
        ReadableNow(system_socket) && recv(system_socket, &byte, 1, MSG_PEEK) == 0;
    WSASetLastError(saved);
    return ended;
}

void NetShutdown(NetSocket socket) { shutdown(ToSystem(socket), SD_BOTH); }

void NetClose(NetSocket socket) {
    NoteMode(socket, false);
    closesocket(ToSystem(socket));
}

}  // namespace platform

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform_net.h"

namespace platform {
namespace {

std::atomic<int> g_startup_balance{0};

int MapError(int system_error) {
    // EINPROGRESS, which a non-blocking connect gives while under way, is folded into the same
    // number as a full or empty socket buffer, so callers test one value for "wait and try again".
    if (system_error == EWOULDBLOCK || system_error == EAGAIN || system_error == EINPROGRESS) {
        return kNetWouldBlock;
    }
    if (system_error == EINTR) {
        return kNetInterrupted;
    }
    return system_error;
}

// Success does not reset this, so it is meaningful only right after a call that reported failure.
thread_local int t_last_error = 0;

void Remember(int system_error) { t_last_error = MapError(system_error); }

}  // namespace

int NetStartup(uint16_t version) {
    // Version 2.2 is what the transport asks for; other requests fail as they would there.
    if ((version & 0xFF) < 2) {
        return 10092;  // version not supported
    }
    g_startup_balance.fetch_add(1);
    return 0;
}

void NetCleanup() { g_startup_balance.fetch_sub(1); }

int NetStartupBalance() { return g_startup_balance.load(); }

int NetLastError() { return t_last_error; }

NetSocket NetSocketFor(const NetAddress& address) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program the host process executes,
    // with no gap between creating the socket and setting the flag.
    int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Remember(errno);
        return kInvalidSocket;
    }
    return fd;
}

int NetConnectTo(NetSocket socket, const NetAddress& address) {
    if (connect(socket, reinterpret_cast<const sockaddr*>(address.storage),
                static_cast<socklen_t>(address.length)) == 0) {
        return 0;
    }
    Remember(errno);
    return -1;
}

int NetSetNonBlocking(NetSocket socket, bool non_blocking) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        Remember(errno);
        return -1;
    }
    // Starts from the flags just read, so the descriptor's other status flags survive the change.
    flags = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(socket, F_SETFL, flags) < 0) {
        Remember(errno);
        return -1;
    }
    return 0;
}

int NetSetNoDelay(NetSocket socket) {
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        Remember(errno);
        return -1;
    }
    return 0;
}

int NetWait(NetSocket socket, bool want_read, bool want_write, uint32_t timeout_ms, bool* readable,
            bool* writable) {
    // poll rather than select: no limit on the descriptor's value.
    struct pollfd entry {};
    entry.fd = socket;
    entry.events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    // poll takes a signed int and waits without limit on a negative one; 0xFFFFFFFF is therefore
    // capped at 0x7FFFFFFF, about 24.8 days.
    int timeout = timeout_ms > 0x7FFFFFFFU ? 0x7FFFFFFF : static_cast<int>(timeout_ms);
    int result = poll(&entry, 1, timeout);
    bool is_readable = false;
    bool is_writable = false;
    if (result > 0) {
        if ((entry.revents & POLLNVAL) != 0) {
            Remember(EBADF);
            return -1;
        }
        bool failed = (entry.revents & POLLERR) != 0;
        // A hang-up counts as readable because recv then returns at once, with remaining data or
        // 0. An error wakes whichever directions were asked for, so the next send or receive can
        // report it.
        is_readable = want_read && ((entry.revents & (POLLIN | POLLHUP)) != 0 || failed);
        is_writable = want_write && ((entry.revents & POLLOUT) != 0 || failed);
    } else if (result < 0) {
        Remember(errno);
    }
    if (readable != nullptr) {
        *readable = is_readable;
    }
    if (writable != nullptr) {
        *writable = is_writable;
    }
    if (result < 0) {
        return -1;
    }
    return (is_readable ? 1 : 0) + (is_writable ? 1 : 0);
}

int NetSocketError(NetSocket socket) {
    int pending = 0;
    socklen_t length = sizeof pending;
    // Reading SO_ERROR also clears it: a second call returns 0 unless a new error has arisen, so
    // the caller must keep the first result.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        Remember(errno);
        return -1;
    }
    return pending == 0 ? 0 : MapError(pending);
}

// Works on numbers from NetLastError and NetSocketError alike, because MapError passes
// ECONNREFUSED and ETIMEDOUT through unchanged.
NetConnectError NetClassifyConnectError(int error) {
    if (error == ECONNREFUSED) {
        return NetConnectError::kRefused;
    }
    return error == ETIMEDOUT ? NetConnectError::kTimedOut : NetConnectError::kOther;
}

long NetSend(NetSocket socket, const void* data, size_t length, bool dont_wait) {
    int flags = MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0);
    ssize_t sent = send(socket, data, length, flags);
    if (sent < 0) {
        Remember(errno);
        return -1;
    }
    return static_cast<long>(sent);
}

long NetRecv(NetSocket socket, void* buffer, size_t capacity, bool dont_wait) {
    ssize_t received = recv(socket, buffer, capacity, dont_wait ? MSG_DONTWAIT : 0);
    if (received < 0) {
        Remember(errno);
        return -1;
    }
    return static_cast<long>(received);
}

bool NetPeerEnded(NetSocket socket) {
    const int saved = errno;
    char byte = 0;
    const bool ended = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    errno = saved;
    return ended;
}

const char* NetSystemCaBundlePath() { return "/etc/ssl/certs/ca-certificates.crt"; }

void NetShutdown(NetSocket socket) { shutdown(socket, SHUT_RDWR); }

void NetClose(NetSocket socket) { close(socket); }

}  // namespace platform

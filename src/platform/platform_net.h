// The stream-socket calls of the IoT transport. They stand in for Windows sockets: the same
// start-up/clean-up pairing (counted here, nothing to load on this system) and the same error
// numbers for the two conditions callers act on, so that the transport above reads the same
// on both systems.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using NetSocket = int;
constexpr NetSocket kInvalidSocket = -1;

// Error numbers as the socket library reports them to callers.
constexpr int kNetWouldBlock = 10035;   // the operation would block (or a connect is under way)
constexpr int kNetInterrupted = 10004;  // a blocking call was interrupted

// Starts the socket library asking for a version (2.2 = 0x0202). Returns 0, or an error number.
// Every successful start needs one NetCleanup.
int NetStartup(uint16_t version);
void NetCleanup();
// Starts minus clean-ups so far (for tests: every close must release its start).
int NetStartupBalance();

// The last socket error of the calling thread: kNetWouldBlock, kNetInterrupted, or the
// system's own error number for anything else.
int NetLastError();

// One address a name resolved to, with its port, in the form the system's connect takes
// (IPv4 or IPv6).
struct NetAddress {
    int family;       // the system's address family
    uint32_t length;  // bytes of storage in use
    alignas(8) unsigned char storage[128];
};

// Resolves host by name to the addresses of a TCP service on port (host order), in the
// system's order of preference: IPv4 only, or IPv4 and IPv6. Writes at most capacity of them
// to out and returns how many; 0 when the host is unknown.
size_t NetResolve(const char* host, uint16_t port, bool ipv4_only, NetAddress* out,
                  size_t capacity);

// True when host is an IPv4 or IPv6 address written out ("127.0.0.1", "::1"), not a name. On
// Windows the socket library must have been started.
bool NetIsAddressLiteral(const char* host);

// A new TCP stream socket of the address's family, or kInvalidSocket.
NetSocket NetSocketFor(const NetAddress& address);

// Starts connecting to a resolved address. Returns 0 when connected at once, else -1 with
// NetLastError() == kNetWouldBlock while the connect goes on (on a non-blocking socket).
int NetConnectTo(NetSocket socket, const NetAddress& address);

// Non-blocking on or off. Returns 0 or -1.
int NetSetNonBlocking(NetSocket socket, bool non_blocking);

// Sends each write at once, not held back until what went before is acknowledged (TCP_NODELAY):
// without it a second small packet waits a round trip behind the first. Returns 0 or -1.
int NetSetNoDelay(NetSocket socket);

// Waits up to timeout_ms for the socket to become readable and/or writable (each only if
// asked). Error and hang-up conditions count as ready, as select reports them. Returns the
// number of sets in which the socket is ready (0 on time-out), or -1 when the wait failed.
int NetWait(NetSocket socket, bool want_read, bool want_write, uint32_t timeout_ms, bool* readable,
            bool* writable);

// The pending error of the socket (SO_ERROR), 0 when none; -1 when it cannot be read.
int NetSocketError(NetSocket socket);

// What the error number of a failed connect (NetLastError or NetSocketError) means to a user.
enum class NetConnectError {
    kRefused,   // nothing listens at that port (the peer answered with a reset)
    kTimedOut,  // the system gave up waiting for an answer
    kOther,     // unreachable network or host, and everything else
};
NetConnectError NetClassifyConnectError(int error);

// send/recv. Results as the system's: count, 0 (recv: peer closed), or -1 with
// NetLastError(). NetSend never raises a broken-pipe signal; dont_wait makes one call
// non-blocking on a blocking socket.
long NetSend(NetSocket socket, const void* data, size_t length, bool dont_wait);
long NetRecv(NetSocket socket, void* buffer, size_t capacity, bool dont_wait);

// True when the next thing to read is the end of the peer's stream (it closed in order), without
// waiting and without taking anything; false when data comes first, nothing came yet, or the
// socket tells nothing. NetLastError is left as it was.
bool NetPeerEnded(NetSocket socket);

// The system's bundle of trusted certificate authorities (PEM), for TLS clients that are not
// given one of their own.
const char* NetSystemCaBundlePath();

// Shuts both directions down (ignored when not connected).
void NetShutdown(NetSocket socket);
void NetClose(NetSocket socket);

}  // namespace platform

// Name resolution, the same on every system: both offer getaddrinfo, and differ only in the
// headers that declare it (on Windows it needs the socket library started, as the transport
// does before it resolves).
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdio>
#include <cstring>

#include "platform/platform_net.h"

namespace platform {

// NetResolve copies addresses of either family into storage, so the record must hold the system's
// largest.
static_assert(sizeof(sockaddr_storage) <= sizeof(NetAddress::storage),
              "a resolved address fits the platform's address record");

size_t NetResolve(const char* host, uint16_t port, bool ipv4_only, NetAddress* out,
                  size_t capacity) {
    if (host == nullptr || out == nullptr || capacity == 0) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type and use up
    // capacity with repeats.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Room for the largest port, 65535: five digits and the terminator.
    char service[6];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* results = nullptr;
    if (getaddrinfo(host, service, &hints, &results) != 0) {
        return 0;
    }
    size_t count = 0;
    for (const addrinfo* entry = results; entry != nullptr && count < capacity;
         entry = entry->ai_next) {
        // A skipped entry takes no slot: count rises only for an address that is kept, so out has
        // no gaps.
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addr == nullptr || entry->ai_addrlen > sizeof out[count].storage) {
            continue;
        }
        NetAddress& address = out[count++];
        address.family = entry->ai_family;
        address.length = static_cast<uint32_t>(entry->ai_addrlen);
        std::memcpy(address.storage, entry->ai_addr, entry->ai_addrlen);
    }
    // The records in out are copies, so they outlive this list.
    freeaddrinfo(results);
    return count;
}

bool NetIsAddressLiteral(const char* host) {
    if (host == nullptr || host[0] == '\0') {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The host is only parsed, with no name lookup, so "::1" succeeds and "localhost" fails
    // without a wait.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0) {
        return false;
    }
    // Success allocates a list, though only the result code matters here.
    freeaddrinfo(results);
    return true;
}

}  // namespace platform

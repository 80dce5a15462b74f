#include "serve_beacon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tcloud {
namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
                break;
        }
    }
    return out;
}

std::string AddressText(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

std::string BeaconText(const std::string& name, const std::string& url,
                       const std::vector<std::string>& buses) {
    std::string text = "<CANBeacon name=\"" + Escaped(name) +
                       "\" type=\"adapter\" description=\"tcloud serve: TarnCloud gateways\">"
                       "<URL>" +
                       Escaped(url) + "</URL>";
    const std::string end = "</CANBeacon>";
    for (const std::string& bus : buses) {
        const std::string entry = "<Bus name=\"" + Escaped(bus) + "\"/>";
        if (text.size() + entry.size() + end.size() > kMaxBeaconBytes) break;
        text += entry;
    }
    return text + end;
}

Beacon::~Beacon() {
    for (const Target& target : targets_) close(target.fd);
}

bool Beacon::Open(const sockaddr_in& listen, const std::string& name,
                  const std::vector<std::string>& buses, std::string* error) {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        *error = std::string("cannot list the network interfaces: ") + strerror(errno);
        return false;
    }
    const bool any = listen.sin_addr.s_addr == htonl(INADDR_ANY);
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        sockaddr_in address;
        memcpy(&address, entry->ifa_addr, sizeof address);
        if (!any && address.sin_addr.s_addr != listen.sin_addr.s_addr) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kBeaconPort);
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr) {
            memcpy(&to, entry->ifa_broadaddr, sizeof to);
            to.sin_port = htons(kBeaconPort);
        } else if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && entry->ifa_netmask != nullptr) {
            sockaddr_in mask;
            memcpy(&mask, entry->ifa_netmask, sizeof mask);
            to.sin_addr.s_addr = address.sin_addr.s_addr | ~mask.sin_addr.s_addr;
        } else {
            continue;  // a point-to-point link has no subnet to broadcast to
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const int on = 1;
        address.sin_port = 0;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            continue;
        }
        const std::string url =
            "can://" + AddressText(address.sin_addr) + ":" + std::to_string(ntohs(listen.sin_port));
        targets_.push_back({fd, to, BeaconText(name, url, buses)});
    }
    freeifaddrs(interfaces);
    if (targets_.empty()) {
        *error = "no interface with " + AddressText(listen.sin_addr) + " can broadcast";
        return false;
    }
    return true;
}

void Beacon::Send() {
    for (const Target& target : targets_) {
        // A beacon that does not go out now goes out at the next turn.
        (void)sendto(target.fd, target.text.data(), target.text.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&target.to), sizeof target.to);
    }
}

}  // namespace tcloud

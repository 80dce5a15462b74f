// The socketcand discovery beacon of tcloud serve (--beacon): a UDP broadcast to port 42000 on
// the subnet of the listening address, every two seconds, that names the server's URL and its
// buses, so that tools which browse for socketcand servers find it.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace tcloud {

constexpr uint16_t kBeaconPort = 42000;
// A beacon stays one UDP datagram: buses past this size are left out of it.
constexpr size_t kMaxBeaconBytes = 60000;

// BeaconText: the beacon's XML, with name and description escaped.
// Example: BeaconText("bench", "can://127.0.0.1:29536", {"d0c0"}) gives
// <CANBeacon name="bench" type="adapter" description="tcloud serve: TarnCloud gateways">
// <URL>can://127.0.0.1:29536</URL><Bus name="d0c0"/></CANBeacon> (on one line).
std::string BeaconText(const std::string& name, const std::string& url,
                       const std::vector<std::string>& buses);

class Beacon {
public:
    Beacon() = default;
    ~Beacon();
    Beacon(const Beacon&) = delete;
    Beacon& operator=(const Beacon&) = delete;

    // Prepares the beacons of a server listening on listen (IPv4; 0.0.0.0 for every interface):
    // for each interface that holds the address, its broadcast address (the loopback's is
    // 127.255.255.255) and the URL can://ADDRESS:PORT. False with the reason when none can go
    // out.
    bool Open(const sockaddr_in& listen, const std::string& name,
              const std::vector<std::string>& buses, std::string* error);
    // Sends each beacon once; a failed send is tried again next time.
    void Send();

private:
    struct Target {
        int fd;
        sockaddr_in to;
        std::string text;
    };
    std::vector<Target> targets_;
};

}  // namespace tcloud

// The gateways of the benchmark's account, played by one MQTT connection of the benchmark's own:
// kind-1 raw packages of 20 classic frames, every frame stamped with its package's publish time
// (CLOCK_REALTIME microseconds in its first 8 data bytes), published at QoS 1 at a steady pace,
// round robin over both channels of the devices streamed to.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace farlink {

constexpr uint32_t kFramesPerPackage = 20;

// "RX0000" .. "RX0099": the device ids of the benchmark's account.
std::string DeviceId(uint32_t device);

class Gateways {
public:
    Gateways(const std::string& owner, uint32_t devices);
    const std::string& RawTopic(uint32_t device) const { return topics_[device]; }
    // The next package of the device's channel, stamped now. Serials and first record times go
    // on across streams (the library remembers the last serial and the recent packages of each
    // device): channel c uses first times k * 2 + c, so no two packages of a device repeat.
    const std::vector<uint8_t>& Next(uint32_t device, uint8_t channel);

private:
    std::vector<std::string> topics_;
    std::vector<uint64_t> packages_;  // per device and channel
    std::vector<uint8_t> package_;
};

// Publishes to devices 0..devices-1 at frames_per_second through 127.0.0.1:port until Stop.
class PacedStream {
public:
    ~PacedStream() { Stop(); }
    // False when the connection to the broker failed.
    bool Start(uint16_t port, Gateways* gateways, uint32_t devices, double frames_per_second);
    // Ends the stream once the broker acknowledged every package; the frames published.
    uint64_t Stop();

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> ready_{false};
    uint64_t frames_ = 0;
};

}  // namespace farlink

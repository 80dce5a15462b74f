// A small MQTT 3.1.1 client of the benchmark's own, apart from the library under measurement:
// the gateways that publish to the host, the gateway side that takes what the host transmits,
// and the references that subscribe or publish through the same delay proxy as the library.
// It keeps a chosen number of subscriptions or publishes in flight (1 for a peer in lockstep,
// which waits for each acknowledgement), and hands every PUBLISH it receives to a handler.
//
//   farlink::MqttPeer gateway;
//   gateway.Connect(proxy.port(), "gw-1");
//   gateway.Subscribe({"/d2s/u/+/+/raw"}, 7, 1);             // SUBSCRIBE packets of 7 filters
//   gateway.Publish(topic, payload.data(), payload.size(), 1);  // returns once acknowledged
//
// Clean session, no keep-alive (the broker never drops it for silence). POSIX sockets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace farlink {

class MqttPeer {
public:
    using Handler =
        std::function<void(const std::string& topic, const uint8_t* payload, size_t payload_len)>;

    MqttPeer() = default;
    ~MqttPeer() { Close(); }
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    // Set before Connect: called on the peer's reader thread for every PUBLISH (QoS 1 ones are
    // acknowledged after it returns).
    void OnPublish(Handler handler) { handler_ = std::move(handler); }

    // Connects to 127.0.0.1:port; true once the CONNACK accepted, within timeout_ms.
    bool Connect(uint16_t port, const std::string& client_id, int timeout_ms = 30000);

    // Every filter at QoS 1, per_packet filters to a SUBSCRIBE, with at most window packets
    // waiting for their SUBACK; true once all are acknowledged (every filter granted) within
    // timeout_ms.
    bool Subscribe(const std::vector<std::string>& filters, size_t per_packet, size_t window,
                   int timeout_ms = 600000);
    bool Unsubscribe(const std::vector<std::string>& filters, size_t per_packet, size_t window,
                     int timeout_ms = 600000);

    // A PUBLISH at QoS 1, sent once fewer than window publishes wait for their PUBACK; with
    // window 1 it returns only once this one is acknowledged. False when the connection failed
    // or the wait took longer than timeout_ms.
    bool Publish(const std::string& topic, const uint8_t* payload, size_t payload_len,
                 size_t window, int timeout_ms = 60000);
    // Waits until every publish so far was acknowledged.
    bool Settle(int timeout_ms = 60000);

    uint64_t acknowledged() const { return puback_count_.load(); }
    bool failed() const { return failed_.load(); }
    void Close();

private:
    enum Ack { kPuback, kSuback, kUnsuback };
    bool SendPacket(const std::vector<uint8_t>& packet);
    bool WaitAcks(Ack kind, uint64_t wanted, int timeout_ms);
    bool SubscribeOrNot(bool subscribe, const std::vector<std::string>& filters, size_t per_packet,
                        size_t window, int timeout_ms);
    uint16_t NextPacketId();
    void ReadLoop();

    int fd_ = -1;
    Handler handler_;
    std::thread reader_;
    std::mutex write_lock_;
    std::mutex ack_lock_;
    std::condition_variable ack_changed_;
    std::atomic<uint64_t> puback_count_{0};
    uint64_t suback_count_ = 0;
    uint64_t unsuback_count_ = 0;
    bool refused_filter_ = false;
    std::atomic<bool> failed_{false};
    bool connacked_ = false;
    uint8_t connack_code_ = 0xFF;
    uint64_t published_ = 0;
    uint64_t subscribed_ = 0;
    uint64_t unsubscribed_ = 0;
    uint16_t packet_id_ = 0;
};

}  // namespace farlink

// Peers for the MQTT client tests: a scripted broker that speaks just enough MQTT to misbehave
// on purpose (a real one is support/mosquitto.h), and the client under test made and driven.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/loopback.h"
#include "../support/mosquitto.h"
#include "iot/mqtt_client.h"
#include "iot/mqtt_client_internal.h"

namespace mqtt_test {

using Bytes = std::vector<unsigned char>;

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- packets ----------------------------------------------------------------------------------

// One whole MQTT packet (header included); empty on time-out or close.
inline Bytes RecvPacket(int fd, int timeout_ms) {
    Bytes packet(1);
    if (!loopback::RecvExactly(fd, packet.data(), 1, timeout_ms)) {
        return {};
    }
    uint32_t remaining = 0;
    uint32_t multiplier = 1;
    for (int index = 0; index < 4; ++index) {
        unsigned char digit = 0;
        if (!loopback::RecvExactly(fd, &digit, 1, timeout_ms)) {
            return {};
        }
        packet.push_back(digit);
        remaining += (digit & 0x7Fu) * multiplier;
        multiplier *= 128;
        if ((digit & 0x80) == 0) {
            break;
        }
    }
    size_t header_len = packet.size();
    packet.resize(header_len + remaining);
    if (remaining > 0 &&
        !loopback::RecvExactly(fd, packet.data() + header_len, remaining, timeout_ms)) {
        return {};
    }
    return packet;
}

// Header byte, remaining length, body.
inline Bytes Packet(unsigned char header, const Bytes& body) {
    Bytes packet{header};
    unsigned char length[4];
    size_t length_bytes = mqtt_put_remaining_length(length, static_cast<uint32_t>(body.size()));
    packet.insert(packet.end(), length, length + length_bytes);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

inline Bytes PublishPacket(const std::string& topic, const std::string& payload, uint32_t qos,
                           uint16_t packet_id) {
    Bytes body{static_cast<unsigned char>(topic.size() >> 8),
               static_cast<unsigned char>(topic.size() & 0xFF)};
    body.insert(body.end(), topic.begin(), topic.end());
    if (qos > 0) {
        body.push_back(static_cast<unsigned char>(packet_id >> 8));
        body.push_back(static_cast<unsigned char>(packet_id & 0xFF));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    return Packet(static_cast<unsigned char>(0x30 | (qos << 1)), body);
}

inline uint16_t PacketId(const Bytes& packet, size_t offset) {
    return static_cast<uint16_t>((packet[offset] << 8) | packet[offset + 1]);
}

// The filters of a SUBSCRIBE (each followed by its QoS byte) or an UNSUBSCRIBE, in order.
inline std::vector<std::string> FiltersOf(const Bytes& packet) {
    const bool with_qos = (packet[0] >> 4) == MQTT_SUBSCRIBE;
    size_t at = 2;
    while (at < packet.size() && (packet[at - 1] & 0x80) != 0) {
        ++at;
    }
    std::vector<std::string> filters;
    for (at += 2; at + 2 <= packet.size();) {
        size_t length = PacketId(packet, at);
        if (at + 2 + length > packet.size()) {
            break;
        }
        filters.emplace_back(packet.begin() + at + 2, packet.begin() + at + 2 + length);
        at += 2 + length + (with_qos ? 1 : 0);
    }
    return filters;
}

// ---- scripted broker -------------------------------------------------------------------------

// Accepts one connection at a time on a free loopback port and answers by its settings:
// CONNECT with a CONNACK of connack_code (none when negative), SUBSCRIBE with SUBACK, one code
// per filter (after each filter's retained message, if it has one), UNSUBSCRIBE with UNSUBACK, QoS
// 1 PUBLISH with PUBACK, PINGREQ with PINGRESP while answer_pings is set. Every packet it receives
// is recorded; the test injects bytes with Send.
class ScriptedBroker {
public:
    std::atomic<int> connack_code{0};
    std::atomic<bool> answer_pings{true};
    std::atomic<bool> answer_publishes{true};    // PUBACK for QoS 1 PUBLISH
    std::atomic<bool> answer_subscribes{true};   // SUBACK for SUBSCRIBE
    std::atomic<unsigned char> granted_code{1};  // the SUBACK's return code (0x80 refuses)

    // A SUBSCRIBE that holds exactly this filter gets a retained QoS 1 PUBLISH of payload on it
    // before its SUBACK, as some brokers send it.
    void Retain(const std::string& topic, const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        retained_.emplace_back(topic, payload);
    }
    // This filter is refused (granted code 0x80) in every SUBSCRIBE that holds it.
    void Refuse(const std::string& filter) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_.push_back(filter);
    }
    // Every filter is granted again.
    void GrantAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_.clear();
    }
    // After a SUBACK that refused a filter, the broker closes the connection (as a cluster node
    // does that cannot serve the session's subscriptions).
    std::atomic<bool> close_after_refusal{false};
    // The broker closes the connection on a SUBSCRIBE instead of answering it (as a broker does
    // that does not allow the subscription and says so by ending the session).
    std::atomic<bool> close_on_subscribe{false};

    ScriptedBroker() {
        server_.Start([this](int fd) { Serve(fd); });
    }

    uint16_t port() const { return server_.port(); }

    std::vector<Bytes> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Received packets whose type (high four bits) is packet_type.
    std::vector<Bytes> ReceivedOfType(unsigned packet_type) {
        std::vector<Bytes> matching;
        for (const Bytes& packet : Received()) {
            if ((packet[0] >> 4) == packet_type) {
                matching.push_back(packet);
            }
        }
        return matching;
    }
    // Waits until at least count packets of the type were received.
    bool WaitForType(unsigned packet_type, size_t count, int timeout_ms = 3000) {
        return loopback::WaitFor([&] { return ReceivedOfType(packet_type).size() >= count; },
                                 timeout_ms);
    }
    int connections() const { return server_.connections(); }
    bool WaitForConnections(int count, int timeout_ms = 3000) {
        return loopback::WaitFor([&] { return server_.connections() >= count; }, timeout_ms);
    }

    // Waits until count connections have ended (the client closed them): everything they
    // carried has been recorded.
    bool WaitForEndedConnections(int count, int timeout_ms = 3000) {
        return loopback::WaitFor([&] { return server_.ended() >= count; }, timeout_ms);
    }

    bool Send(const Bytes& bytes) { return server_.Send(bytes); }
    // Closes the current connection from the broker's side.
    void CloseConnection() { server_.CloseConnection(); }
    // No further connections are accepted: connects are refused.
    void StopListening() { server_.StopListening(); }

private:
    void Serve(int fd) {
        while (!server_.stopping()) {
            pollfd poll_fd{fd, POLLIN, 0};
            if (::poll(&poll_fd, 1, 20) <= 0) {
                continue;
            }
            Bytes packet = RecvPacket(fd, 3000);
            if (packet.empty()) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(packet);
            }
            Answer(packet);
        }
    }

    void Answer(const Bytes& packet) {
        size_t body = 2;
        while (body < packet.size() && (packet[body - 1] & 0x80) != 0) {
            ++body;
        }
        switch (packet[0] >> 4) {
            case MQTT_CONNECT:
                if (connack_code.load() >= 0) {
                    Send({0x20, 0x02, 0x00, static_cast<unsigned char>(connack_code.load())});
                }
                break;
            case MQTT_SUBSCRIBE: {
                if (close_on_subscribe.load()) {
                    server_.CloseConnection();
                    break;
                }
                // Every filter of the packet gets its own return code.
                std::vector<std::string> filters = FiltersOf(packet);
                Bytes suback = {0x90, static_cast<unsigned char>(2 + filters.size()), packet[body],
                                packet[body + 1]};
                std::vector<Bytes> before;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (const std::string& filter : filters) {
                        unsigned char granted = granted_code.load();
                        for (const auto& retained : retained_) {
                            if (retained.first == filter) {
                                Bytes publish =
                                    PublishPacket(retained.first, retained.second, 1,
                                                  static_cast<uint16_t>(0x7000 + ++sent_));
                                publish[0] |= 0x01;  // retained
                                before.push_back(publish);
                            }
                        }
                        for (const std::string& refused : refused_) {
                            if (refused == filter) {
                                granted = 0x80;
                            }
                        }
                        suback.push_back(granted);
                    }
                }
                for (const Bytes& publish : before) {
                    Send(publish);
                }
                if (answer_subscribes.load()) {
                    Send(suback);
                }
                if (close_after_refusal.load() &&
                    std::find(suback.begin() + 4, suback.end(), 0x80) != suback.end()) {
                    server_.CloseConnection();
                }
                break;
            }
            case MQTT_UNSUBSCRIBE:
                Send({0xB0, 0x02, packet[body], packet[body + 1]});
                break;
            case MQTT_PUBLISH:
                if ((packet[0] & 0x06) == 0x02 && answer_publishes.load()) {
                    size_t id_at = body + 2 + PacketId(packet, body);
                    Send({0x40, 0x02, packet[id_at], packet[id_at + 1]});
                }
                break;
            case MQTT_PINGREQ:
                if (answer_pings.load()) {
                    Send({0xD0, 0x00});
                }
                break;
            default:
                break;
        }
    }

    std::mutex mutex_;
    std::vector<Bytes> received_;
    std::vector<std::pair<std::string, std::string>> retained_;  // topic, payload
    std::vector<std::string> refused_;
    int sent_ = 0;                   // retained messages sent, for their packet identifiers
    loopback::ServerThread server_;  // last: its thread ends before the state it answers from
};

// ---- client ----------------------------------------------------------------------------------

struct ClientDeleter {
    void operator()(tarn_iot_mqtt_client* client) const {
        tarn_iot_mqtt_destroy(client);
        delete client;
    }
};
using ClientPtr = std::unique_ptr<tarn_iot_mqtt_client, ClientDeleter>;

// A zero-filled client record initialised for 127.0.0.1:port with short time-outs.
inline ClientPtr MakeClient(uint16_t port, tarn_iot_mqtt_init_params params) {
    ClientPtr client(new tarn_iot_mqtt_client());
    params.host = "127.0.0.1";
    params.port = port;
    if (tarn_iot_mqtt_init(client.get(), &params) != IOT_OK) {
        return nullptr;
    }
    return client;
}

inline tarn_iot_mqtt_init_params FastParams() {
    tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
    params.packet_timeout_ms = 2000;
    params.command_timeout_ms = 2000;
    params.network_timeout_ms = 10;
    return params;
}

// Records what a message handler saw.
struct Received {
    std::string topic;
    std::string payload;
    uint32_t qos;
    int handler;  // which subscription got it
};

struct Inbox {
    std::vector<Received> messages;
    int handler_id = 0;
};

inline void RecordMessage(tarn_iot_mqtt_client*, const char* topic, uint16_t topic_len,
                          tarn_iot_mqtt_message* message, void* data) {
    Inbox* inbox = static_cast<Inbox*>(data);
    inbox->messages.push_back(
        {std::string(topic, topic_len),
         std::string(reinterpret_cast<const char*>(message->payload), message->payload_len),
         message->qos, inbox->handler_id});
}

// Yields until predicate holds or real time runs out.
inline bool YieldUntil(tarn_iot_mqtt_client* client, const std::function<bool()>& predicate,
                       int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        tarn_iot_mqtt_yield_once(client);
    }
    return true;
}

// Yields until a yield returns something other than IOT_OK (returned) or real time runs out
// (IOT_OK).
inline iot_status YieldUntilNotOk(tarn_iot_mqtt_client* client, int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        iot_status status = tarn_iot_mqtt_yield_once(client);
        if (status != IOT_OK) {
            return status;
        }
    }
    return IOT_OK;
}

}  // namespace mqtt_test

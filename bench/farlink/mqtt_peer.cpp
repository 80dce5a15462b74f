#include "farlink/mqtt_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "../../tests/support/loopback.h"

namespace farlink {
namespace {

constexpr uint32_t kLargestPacket = 16u * 1024 * 1024;

void PutLength(std::vector<uint8_t>* out, uint32_t length) {
    do {
        uint8_t digit = length % 128;
        length /= 128;
        out->push_back(length > 0 ? static_cast<uint8_t>(digit | 0x80) : digit);
    } while (length > 0);
}

void PutText(std::vector<uint8_t>* out, const std::string& text) {
    out->push_back(static_cast<uint8_t>(text.size() >> 8));
    out->push_back(static_cast<uint8_t>(text.size()));
    out->insert(out->end(), text.begin(), text.end());
}

std::vector<uint8_t> Packet(uint8_t header, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> packet{header};
    PutLength(&packet, static_cast<uint32_t>(body.size()));
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// Reads exactly size bytes; false on an end or an error.
bool ReadFull(int fd, uint8_t* out, size_t size) {
    while (size > 0) {
        ssize_t got = ::recv(fd, out, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool MqttPeer::Connect(uint16_t port, const std::string& client_id, int timeout_ms) {
    fd_ = loopback::Connect(port);
    if (fd_ < 0) {
        return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> body;
    PutText(&body, "MQTT");
    body.insert(body.end(), {4, 0x02, 0, 0});  // level 4, clean session, no keep-alive
    PutText(&body, client_id);
    reader_ = std::thread([this] { ReadLoop(); });
    if (!SendPacket(Packet(0x10, body))) {
        return false;
    }
    std::unique_lock<std::mutex> guard(ack_lock_);
    ack_changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [this] { return connacked_ || failed_; });
    return connacked_ && connack_code_ == 0;
}

bool MqttPeer::Subscribe(const std::vector<std::string>& filters, size_t per_packet, size_t window,
                         int timeout_ms) {
    return SubscribeOrNot(true, filters, per_packet, window, timeout_ms);
}

bool MqttPeer::Unsubscribe(const std::vector<std::string>& filters, size_t per_packet,
                           size_t window, int timeout_ms) {
    return SubscribeOrNot(false, filters, per_packet, window, timeout_ms);
}

bool MqttPeer::SubscribeOrNot(bool subscribe, const std::vector<std::string>& filters,
                              size_t per_packet, size_t window, int timeout_ms) {
    per_packet = std::max<size_t>(per_packet, 1);
    window = std::max<size_t>(window, 1);
    uint64_t& sent = subscribe ? subscribed_ : unsubscribed_;
    const Ack kind = subscribe ? kSuback : kUnsuback;
    for (size_t first = 0; first < filters.size(); first += per_packet) {
        if (sent >= window && !WaitAcks(kind, sent - window + 1, timeout_ms)) {
            return false;
        }
        std::vector<uint8_t> body;
        uint16_t id = NextPacketId();
        body.push_back(static_cast<uint8_t>(id >> 8));
        body.push_back(static_cast<uint8_t>(id));
        for (size_t index = first; index < filters.size() && index < first + per_packet; ++index) {
            PutText(&body, filters[index]);
            if (subscribe) {
                body.push_back(1);  // QoS 1
            }
        }
        ++sent;
        if (!SendPacket(Packet(subscribe ? 0x82 : 0xA2, body))) {
            return false;
        }
    }
    if (!WaitAcks(kind, sent, timeout_ms)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(ack_lock_);
    return !refused_filter_;
}

bool MqttPeer::Publish(const std::string& topic, const uint8_t* payload, size_t payload_len,
                       size_t window, int timeout_ms) {
    window = std::max<size_t>(window, 1);
    if (published_ >= window && !WaitAcks(kPuback, published_ - window + 1, timeout_ms)) {
        return false;
    }
    std::vector<uint8_t> packet{0x32};
    PutLength(&packet, static_cast<uint32_t>(2 + topic.size() + 2 + payload_len));
    PutText(&packet, topic);
    uint16_t id = NextPacketId();
    packet.push_back(static_cast<uint8_t>(id >> 8));
    packet.push_back(static_cast<uint8_t>(id));
    packet.insert(packet.end(), payload, payload + payload_len);
    ++published_;
    if (!SendPacket(packet)) {
        return false;
    }
    return window > 1 || WaitAcks(kPuback, published_, timeout_ms);
}

bool MqttPeer::Settle(int timeout_ms) { return WaitAcks(kPuback, published_, timeout_ms); }

void MqttPeer::Close() {
    if (fd_ >= 0) {
        {
            std::lock_guard<std::mutex> guard(write_lock_);
            const uint8_t disconnect[2] = {0xE0, 0};
            ::send(fd_, disconnect, sizeof disconnect, MSG_NOSIGNAL);
        }
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool MqttPeer::SendPacket(const std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> guard(write_lock_);
    if (failed_ || !loopback::SendAll(fd_, packet.data(), packet.size())) {
        failed_ = true;
        ack_changed_.notify_all();
        return false;
    }
    return true;
}

bool MqttPeer::WaitAcks(Ack kind, uint64_t wanted, int timeout_ms) {
    std::unique_lock<std::mutex> guard(ack_lock_);
    auto count = [this, kind] {
        return kind == kPuback   ? puback_count_.load()
               : kind == kSuback ? suback_count_
                                 : unsuback_count_;
    };
    ack_changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [&] { return count() >= wanted || failed_; });
    return count() >= wanted;
}

uint16_t MqttPeer::NextPacketId() {
    packet_id_ = packet_id_ == 65535 ? 1 : static_cast<uint16_t>(packet_id_ + 1);
    return packet_id_;
}

void MqttPeer::ReadLoop() {
    std::vector<uint8_t> body;
    for (;;) {
        uint8_t header = 0;
        if (!ReadFull(fd_, &header, 1)) {
            break;
        }
        uint32_t length = 0;
        uint8_t digit = 0;
        int shift = 0;
        bool good = true;
        do {
            good = shift <= 21 && ReadFull(fd_, &digit, 1);
            length |= static_cast<uint32_t>(digit & 0x7F) << shift;
            shift += 7;
        } while (good && (digit & 0x80) != 0);
        if (!good || length > kLargestPacket) {
            break;
        }
        body.resize(length);
        if (length > 0 && !ReadFull(fd_, body.data(), length)) {
            break;
        }
        const uint8_t type = header >> 4;
        if (type == 3) {
            const uint8_t qos = (header >> 1) & 0x03;
            if (length < 2) {
                break;
            }
            size_t topic_len = (static_cast<size_t>(body[0]) << 8) | body[1];
            size_t at = 2 + topic_len + (qos > 0 ? 2 : 0);
            if (at > length) {
                break;
            }
            if (handler_) {
                handler_(std::string(reinterpret_cast<const char*>(body.data() + 2), topic_len),
                         body.data() + at, length - at);
            }
            if (qos == 1) {
                const uint8_t puback[4] = {0x40, 2, body[2 + topic_len], body[3 + topic_len]};
                std::lock_guard<std::mutex> guard(write_lock_);
                loopback::SendAll(fd_, puback, sizeof puback);
            }
            continue;
        }
        std::lock_guard<std::mutex> guard(ack_lock_);
        if (type == 2 && length >= 2) {
            connacked_ = true;
            connack_code_ = body[1];
        } else if (type == 4) {
            ++puback_count_;
        } else if (type == 9) {
            ++suback_count_;
            for (size_t index = 2; index < length; ++index) {
                refused_filter_ = refused_filter_ || body[index] == 0x80;
            }
        } else if (type == 11) {
            ++unsuback_count_;
        }
        ack_changed_.notify_all();
    }
    std::lock_guard<std::mutex> guard(ack_lock_);
    failed_ = true;
    ack_changed_.notify_all();
}

}  // namespace farlink

// A gateway's side of a stream: one connection to a broker on loopback that publishes at QoS 1
// as fast as the broker acknowledges, with up to a window of publishes in flight. Shared by the
// stream tests and the end-to-end receive benchmark.
#pragma once

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback.h"

namespace stream_test {

// Streams MQTT publishes over one TCP connection with a bounded number unacknowledged. Connect
// writes the CONNECT packet, checks the reply and starts a reader thread; from then on the
// caller's thread counts what it sends, the reader counts acknowledgements, and the difference is
// the number in flight. Both I/O helpers loop over partial transfers, retry when a signal
// interrupts them and return false on an error, which for reading includes a closed connection.
// Connect must succeed before Publish, and Publish and Settle belong on one thread because the
// sending state has no lock.
inline bool WriteAll(int fd, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

inline bool ReadAll(int fd, void* data, size_t size) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 321 is 65 + 2
// * 128 and becomes 0xC1 0x02. Zero still writes one byte.
inline void PutRemainingLength(std::vector<uint8_t>& out, uint32_t length) {
    do {
        uint8_t digit = length % 128;
        length /= 128;
        out.push_back(length > 0 ? static_cast<uint8_t>(digit | 0x80) : digit);
    } while (length > 0);
}

class Publisher {
public:
    // Far below the 65535 packet ids, so an id is not reused while its publish is still in flight.
    static constexpr uint64_t kWindow = 64;

    Publisher() = default;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    ~Publisher() {
        // The shutdown wakes a reader blocked in read, so the join can finish. Closing comes last,
        // or the reader could use a descriptor number that was already given away.
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Connects without credentials and with keep-alive off; true once the CONNACK accepted.
    bool Connect(uint16_t port, const std::string& client_id) {
        fd_ = loopback::Connect(port);
        if (fd_ < 0) {
            return false;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Protocol name with its length, level 4 (MQTT 3.1.1), the clean-session flag and a
        // keep-alive of 0.
        std::vector<uint8_t> body = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0};
        body.push_back(static_cast<uint8_t>(client_id.size() >> 8));
        body.push_back(static_cast<uint8_t>(client_id.size()));
        body.insert(body.end(), client_id.begin(), client_id.end());
        std::vector<uint8_t> packet = {0x10};
        PutRemainingLength(packet, static_cast<uint32_t>(body.size()));
        packet.insert(packet.end(), body.begin(), body.end());
        uint8_t connack[4];
        if (!WriteAll(fd_, packet.data(), packet.size()) || !ReadAll(fd_, connack, 4) ||
            connack[0] != 0x20 || connack[3] != 0) {
            return false;
        }
        // Started only after the CONNACK was read, so that two threads never compete for those
        // bytes.
        reader_ = std::thread([this] { ReadAcks(); });
        return true;
    }

    // One PUBLISH at QoS 1, sent once fewer than kWindow wait for their PUBACK.
    bool Publish(const std::string& topic, const uint8_t* payload, size_t payload_len) {
        // With 64 sent and none acknowledged this waits; the first acknowledgement brings the
        // difference to 63 and lets the next publish go.
        while (sent_ - acked_.load(std::memory_order_acquire) >= kWindow) {
            if (failed_) {
                return false;
            }
            std::this_thread::yield();
        }
        packet_.clear();
        packet_.push_back(0x32);
        PutRemainingLength(packet_, static_cast<uint32_t>(2 + topic.size() + 2 + payload_len));
        packet_.push_back(static_cast<uint8_t>(topic.size() >> 8));
        packet_.push_back(static_cast<uint8_t>(topic.size()));
        packet_.insert(packet_.end(), topic.begin(), topic.end());
        // MQTT forbids packet id 0, so 65535 is followed by 1.
        packet_id_ = packet_id_ == 65535 ? 1 : static_cast<uint16_t>(packet_id_ + 1);
        packet_.push_back(static_cast<uint8_t>(packet_id_ >> 8));
        packet_.push_back(static_cast<uint8_t>(packet_id_));
        packet_.insert(packet_.end(), payload, payload + payload_len);
        // Counted before the write, so the reader can never count an acknowledgement ahead of it
        // and make the unsigned difference wrap.
        ++sent_;
        return WriteAll(fd_, packet_.data(), packet_.size());
    }

    // Waits until every publish so far was acknowledged (or the connection failed).
    void Settle() {
        while (acked_.load() < sent_ && !failed_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    void ReadAcks() {
        uint8_t ack[4];
        while (ReadAll(fd_, ack, 4)) {
            // A PUBACK is exactly four bytes in MQTT 3.1.1. Only their number matters here, so the
            // packet id is not compared.
            if (ack[0] == 0x40) {
                acked_.fetch_add(1, std::memory_order_release);
            }
        }
        // Also set when the destructor shuts the socket down; it ends the waits in Publish and
        // Settle.
        failed_ = true;
    }

    int fd_ = -1;
    std::thread reader_;
    std::vector<uint8_t> packet_;
    uint16_t packet_id_ = 0;
    uint64_t sent_ = 0;
    std::atomic<uint64_t> acked_{0};
    std::atomic<bool> failed_{false};
};

}  // namespace stream_test

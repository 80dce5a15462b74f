// Peers for the MQTT client tests: a scripted broker that speaks just enough MQTT to misbehave
// on purpose, and a real mosquitto broker on a free loopback port with its own configuration and
// password file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iot/mqtt_client.h"
#include "iot/mqtt_client_internal.h"
#include "platform/platform.h"

namespace mqtt_test {

using Bytes = std::vector<unsigned char>;

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- sockets ---------------------------------------------------------------------------------

inline int ListenLoopback(uint16_t port, uint16_t* bound_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (bound_port != nullptr) {
        *bound_port = ntohs(address.sin_port);
    }
    return fd;
}

// A port that was free a moment ago.
inline uint16_t FreePort() {
    uint16_t port = 0;
    int fd = ListenLoopback(0, &port);
    ::close(fd);
    return port;
}

inline bool CanConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

inline bool SendAll(int fd, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Reads exactly n bytes within timeout_ms; false on time-out or close.
inline bool RecvExactly(int fd, unsigned char* buffer, size_t n, int timeout_ms) {
    size_t have = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (have < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
            return false;
        }
        pollfd poll_fd{fd, POLLIN, 0};
        if (::poll(&poll_fd, 1, left) <= 0) {
            continue;
        }
        ssize_t count = ::recv(fd, buffer + have, n - have, 0);
        if (count <= 0) {
            return false;
        }
        have += static_cast<size_t>(count);
    }
    return true;
}

// One whole MQTT packet (header included); empty on time-out or close.
inline Bytes RecvPacket(int fd, int timeout_ms) {
    Bytes packet(1);
    if (!RecvExactly(fd, packet.data(), 1, timeout_ms)) {
        return {};
    }
    uint32_t remaining = 0;
    uint32_t multiplier = 1;
    for (int index = 0; index < 4; ++index) {
        unsigned char digit = 0;
        if (!RecvExactly(fd, &digit, 1, timeout_ms)) {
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
    if (remaining > 0 && !RecvExactly(fd, packet.data() + header_len, remaining, timeout_ms)) {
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

// ---- scripted broker -------------------------------------------------------------------------

// Accepts one connection at a time on a free loopback port and answers by its settings:
// CONNECT with a CONNACK of connack_code (none when negative), SUBSCRIBE with SUBACK (after
// the filter's retained message, if it has one), UNSUBSCRIBE with UNSUBACK, QoS 1 PUBLISH with
// PUBACK, PINGREQ with PINGRESP while answer_pings is set. Every packet it receives is
// recorded; the test injects bytes with Send.
class ScriptedBroker {
public:
    std::atomic<int> connack_code{0};
    std::atomic<bool> answer_pings{true};
    std::atomic<bool> answer_publishes{true};    // PUBACK for QoS 1 PUBLISH
    std::atomic<bool> answer_subscribes{true};   // SUBACK for SUBSCRIBE
    std::atomic<unsigned char> granted_code{1};  // the SUBACK's return code (0x80 refuses)

    // A SUBSCRIBE of exactly this filter gets a retained QoS 1 PUBLISH of payload on it before
    // its SUBACK, as some brokers send it.
    void Retain(const std::string& topic, const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        retained_.emplace_back(topic, payload);
    }
    // A SUBSCRIBE of exactly this filter is refused (granted code 0x80).
    void Refuse(const std::string& filter) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_.push_back(filter);
    }

    ScriptedBroker() {
        listen_fd_ = ListenLoopback(0, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedBroker() {
        stop_ = true;
        thread_.join();
        CloseConnection();
        StopListening();
    }

    uint16_t port() const { return port_; }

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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReceivedOfType(packet_type).size() >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    int connections() const { return connections_.load(); }
    bool WaitForConnections(int count, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (connections_.load() < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits until count connections have ended (the client closed them): everything they
    // carried has been recorded.
    bool WaitForEndedConnections(int count, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (ended_.load() < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool Send(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(send_mutex_);
        return connection_fd_ >= 0 && SendAll(connection_fd_, bytes);
    }
    // Closes the current connection from the broker's side.
    void CloseConnection() {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (connection_fd_ >= 0) {
            ::shutdown(connection_fd_, SHUT_RDWR);
        }
    }
    // No further connections are accepted: connects are refused.
    void StopListening() {
        std::lock_guard<std::mutex> lock(listen_mutex_);
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
    }

private:
    void Run() {
        while (!stop_) {
            int listen_fd = -1;
            {
                std::lock_guard<std::mutex> lock(listen_mutex_);
                listen_fd = listen_fd_;
            }
            if (listen_fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd poll_fd{listen_fd, POLLIN, 0};
            if (::poll(&poll_fd, 1, 20) <= 0) {
                continue;
            }
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(send_mutex_);
                connection_fd_ = fd;
            }
            ++connections_;
            Serve(fd);
            std::lock_guard<std::mutex> lock(send_mutex_);
            ::close(fd);
            connection_fd_ = -1;
            ++ended_;
        }
    }

    void Serve(int fd) {
        while (!stop_) {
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
                std::string filter(packet.begin() + body + 4,
                                   packet.begin() + body + 4 + PacketId(packet, body + 2));
                unsigned char granted = granted_code.load();
                std::vector<Bytes> before;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (const auto& retained : retained_) {
                        if (retained.first == filter) {
                            Bytes publish = PublishPacket(retained.first, retained.second, 1,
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
                }
                for (const Bytes& publish : before) {
                    Send(publish);
                }
                if (answer_subscribes.load()) {
                    Send({0x90, 0x03, packet[body], packet[body + 1], granted});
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

    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int connection_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> ended_{0};  // connections whose packets have all been recorded
    std::mutex mutex_;
    std::mutex send_mutex_;
    std::mutex listen_mutex_;
    std::vector<Bytes> received_;
    std::vector<std::pair<std::string, std::string>> retained_;  // topic, payload
    std::vector<std::string> refused_;
    int sent_ = 0;  // retained messages sent, for their packet identifiers
    std::thread thread_;
};

// ---- mosquitto -------------------------------------------------------------------------------

// A mosquitto broker on a loopback port with a password file of one user, in a temporary
// folder of its own. Stop kills it by its pid; Start brings it up again on the same port.
class Mosquitto {
public:
    static constexpr const char* kUser = "tester";
    static constexpr const char* kPassword = "s3cret-pass";

    Mosquitto() {
        char folder_template[] = "/tmp/mqtt_test_XXXXXX";
        folder_ = ::mkdtemp(folder_template);
        // Started as root, mosquitto drops to its own user, which must still read these files.
        ::chmod(folder_.c_str(), 0755);
        port_ = FreePort();
        std::string passwords = folder_ + "/passwd";
        std::FILE* file = std::fopen(passwords.c_str(), "w");
        std::fprintf(file, "%s:%s\n", kUser, kPassword);
        std::fclose(file);
        std::string hash = "mosquitto_passwd -U " + passwords + " >/dev/null 2>&1";
        ok_ = std::system(hash.c_str()) == 0;
        ::chmod(passwords.c_str(), 0644);
        config_ = folder_ + "/mosquitto.conf";
        file = std::fopen(config_.c_str(), "w");
        std::fprintf(file,
                     "listener %u 127.0.0.1\nallow_anonymous false\npassword_file %s\n"
                     "persistence false\nmax_queued_messages 0\nmax_inflight_messages 0\n"
                     "log_dest stdout\n",
                     port_, passwords.c_str());
        std::fclose(file);
        ok_ = ok_ && Start();
    }
    ~Mosquitto() {
        Stop();
        std::string remove = "rm -rf " + folder_;
        (void)std::system(remove.c_str());
    }

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    bool Start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            int log_fd =
                ::open((folder_ + "/mosquitto.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
            ::execlp("mosquitto", "mosquitto", "-c", config_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (CanConnect(port_)) {
                return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string folder_;
    std::string config_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ok_ = false;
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

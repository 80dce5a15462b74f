// Loopback peers for the transport and HTTP tests: a scripted TCP server that sends chosen
// bytes in chosen pieces, and a clock that runs faster than the real one so that the
// transport's 3-second waits pass in milliseconds.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace iot_test {

// A listening loopback socket on a free port.
class Listener {
public:
    explicit Listener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, backlog);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Accepts one connection, waiting at most timeout_ms. -1 when none came.
    int Accept(int timeout_ms = 5000) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) <= 0) {
            return -1;
        }
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A port on loopback where nothing listens (bound once, then released).
inline uint16_t UnusedPort() {
    Listener probe;
    uint16_t port = probe.port();
    probe.Close();
    return port;
}

// One step of a scripted server.
struct Step {
    enum Kind { kSend, kPause, kHold, kClose, kAwaitBytes, kAwaitCount } kind;
    std::string bytes;  // kSend: what to send
    int millis = 0;     // kPause: how long; kAwaitBytes, kAwaitCount: how long at most
    size_t count = 0;   // kAwaitBytes: received bytes to wait for; kAwaitCount: counter value
    const std::atomic<int>* counter = nullptr;  // kAwaitCount: what the client side counts
};
inline Step Send(std::string bytes) { return Step{Step::kSend, std::move(bytes), 0, 0}; }
inline Step Pause(int millis) { return Step{Step::kPause, {}, millis, 0}; }
// Sleeps without reading, so that the client's writes fill the connection.
inline Step Hold(int millis) { return Step{Step::kHold, {}, millis, 0}; }
inline Step CloseConnection() { return Step{Step::kClose, {}, 0, 0}; }
// Waits until the client has sent at least count bytes in all (or a request ending in an
// empty line when count is 0).
inline Step AwaitBytes(size_t count = 0, int millis = 5000) {
    return Step{Step::kAwaitBytes, {}, millis, count};
}
// Waits until the client side has counted to at least value (for instance its callbacks: the
// next bytes then surely arrive in a read of their own).
inline Step AwaitCount(const std::atomic<int>* counter, int value, int millis = 5000) {
    return Step{Step::kAwaitCount, {}, millis, static_cast<size_t>(value), counter};
}

// Accepts one connection and plays the script; records what the client sent. Ends with the
// script (closing the connection) or when the client goes away; Stop() ends it early.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer() { Stop(); }
    uint16_t port() const { return listener_.port(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Waits for the script to end on its own.
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void Drain(int fd, int wait_ms) {
        pollfd entry{fd, POLLIN, 0};
        while (::poll(&entry, 1, wait_ms) > 0) {
            char buffer[4096];
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                peer_gone_ = true;
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<size_t>(got));
            wait_ms = 0;
        }
    }
    bool Satisfied(size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count > 0) {
            return received_.size() >= count;
        }
        return received_.find("\r\n\r\n") != std::string::npos;
    }
    void Run() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            fd = listener_.Accept(50);
        }
        if (fd < 0) {
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const Step& step : script_) {
            if (stop_) {
                break;
            }
            Drain(fd, 0);
            if (step.kind == Step::kSend) {
                ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
            } else if (step.kind == Step::kPause) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.millis);
                while (!stop_ && std::chrono::steady_clock::now() < until) {
                    Drain(fd, 5);
                }
            } else if (step.kind == Step::kHold) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.millis);
                while (!stop_ && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } else if (step.kind == Step::kAwaitBytes) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.millis);
                while (!stop_ && !peer_gone_ && !Satisfied(step.count) &&
                       std::chrono::steady_clock::now() < until) {
                    Drain(fd, 5);
                }
            } else if (step.kind == Step::kAwaitCount) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.millis);
                while (!stop_ && !peer_gone_ &&
                       step.counter->load() < static_cast<int>(step.count) &&
                       std::chrono::steady_clock::now() < until) {
                    Drain(fd, 1);
                }
            } else {
                break;
            }
        }
        // Let the client finish before the close, unless the script closes at once.
        if (script_.empty() || script_.back().kind != Step::kClose) {
            while (!stop_ && !peer_gone_) {
                Drain(fd, 10);
            }
        }
        Drain(fd, 0);
        ::close(fd);
    }

    Listener listener_;
    std::vector<Step> script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> peer_gone_{false};
    std::mutex mutex_;
    std::string received_;
};

}  // namespace iot_test

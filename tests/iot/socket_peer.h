// A loopback peer for the transport and HTTP tests: a scripted TCP server that sends chosen
// bytes in chosen pieces.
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

#include "../support/loopback.h"

namespace iot_test {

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
        server_.Start([this](int fd) { Play(fd); });
    }
    uint16_t port() const { return server_.port(); }
    void Stop() { server_.Stop(); }
    // Waits for the script to end on its own.
    void Join() { server_.Join(); }
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    bool stopping() const { return server_.stopping(); }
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
    void Play(int fd) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const Step& step : script_) {
            if (stopping()) {
                break;
            }
            Drain(fd, 0);
            if (step.kind == Step::kSend) {
                loopback::SendAll(fd, step.bytes.data(), step.bytes.size());
            } else if (step.kind == Step::kPause) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.millis);
                while (!stopping() && std::chrono::steady_clock::now() < until) {
                    Drain(fd, 5);
                }
            } else if (step.kind == Step::kHold) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.millis);
                while (!stopping() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } else if (step.kind == Step::kAwaitBytes) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.millis);
                while (!stopping() && !peer_gone_ && !Satisfied(step.count) &&
                       std::chrono::steady_clock::now() < until) {
                    Drain(fd, 5);
                }
            } else if (step.kind == Step::kAwaitCount) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.millis);
                while (!stopping() && !peer_gone_ &&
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
            while (!stopping() && !peer_gone_) {
                Drain(fd, 10);
            }
        }
        Drain(fd, 0);
    }

    std::vector<Step> script_;
    std::atomic<bool> peer_gone_{false};
    std::mutex mutex_;
    std::string received_;
    loopback::ServerThread server_{1};  // last: its thread ends before the state it plays on
};

}  // namespace iot_test

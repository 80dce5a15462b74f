// The plumbing of the servers that tests start on loopback: a listening socket on a free port,
// ports that are free or that answer, whole sends and bounded receives, waiting with a deadline,
// and the accept loop of a scripted server on a thread of its own. What a server says is the
// test's: ServerThread hands it each connection.
//
//   loopback::ServerThread server;
//   server.Start([&server](int fd) {                  // one connection, until it returns
//       unsigned char request[4];
//       if (loopback::RecvExactly(fd, request, sizeof request, 3000)) server.Send("pong");
//   });
//   ... connect the client under test to 127.0.0.1:server.port() ...
//
// POSIX sockets: the Windows build leaves the tests that include this out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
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

namespace loopback {

using Bytes = std::vector<unsigned char>;

inline sockaddr_in Address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket listening on 127.0.0.1 at a free port.
class Listener {
public:
    explicit Listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = Address(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, backlog) != 0) {
            Close();
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return port_; }
    // Connects are refused from here on, until some other server binds the port.
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // One connection, waiting at most timeout_ms; -1 when none came (or the listener is
    // closed).
    int Accept(int timeout_ms) {
        if (fd_ < 0) {
            return -1;
        }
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

// A port on loopback that was free a moment ago: bound once, then released, for a server the
// test starts there. Another process may take it meanwhile; a port that must refuse connects
// is a ClosedPort.
inline uint16_t FreePort() {
    Listener probe(1);
    return probe.port();
}

// A port on loopback that refuses every connect for the object's lifetime: bound without
// SO_REUSEADDR and never listening, so no other server (of this test or of one running beside
// it) can take it while the test counts on a refusal there.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Address(0);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A connection to 127.0.0.1 at the port, or -1 when it was not accepted.
inline int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Address(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// True when something accepts a connection at the port.
inline bool Accepts(uint16_t port) {
    int fd = Connect(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

inline bool SendAll(int fd, const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    size_t sent = 0;
    while (sent < length) {
        ssize_t count = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Exactly n bytes within timeout_ms; false on time-out or close.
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
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, left) <= 0) {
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

// Polls done() until it holds or timeout_ms of real time have passed.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The thread of a scripted server: accepts connections on a listener of its own, one at a time
// (at most max_connections of them, 0 for any number), and hands each to the serve function
// given to Start, which returns when it is done with it; the thread then closes it. Send and
// CloseConnection reach the connection being served, StopListening refuses further connects.
// Stop (and the destructor) ends the thread: a serve function returns soon once stopping() (it
// waits on its connection in short polls).
// A server class holds its ServerThread as its last member, so that the thread has ended
// before the state that serve uses goes.
class ServerThread {
public:
    explicit ServerThread(int max_connections = 0) : max_connections_(max_connections) {}
    ~ServerThread() { Stop(); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    void Start(std::function<void(int fd)> serve) {
        serve_ = std::move(serve);
        thread_ = std::thread([this] { Run(); });
    }
    // Ends the thread once serve has returned.
    void Stop() {
        stop_ = true;
        Join();
    }
    // Waits for the thread to end on its own (after its last connection).
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool stopping() const { return stop_.load(); }

    uint16_t port() const { return listener_.port(); }
    bool Send(const void* data, size_t length) {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        return connection_fd_ >= 0 && SendAll(connection_fd_, data, length);
    }
    bool Send(const Bytes& bytes) { return Send(bytes.data(), bytes.size()); }
    bool Send(const std::string& text) { return Send(text.data(), text.size()); }
    // Ends the connection being served from the server's side; serve sees it closed.
    void CloseConnection() {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (connection_fd_ >= 0) {
            ::shutdown(connection_fd_, SHUT_RDWR);
        }
    }
    // No further connections are accepted: connects are refused.
    void StopListening() {
        std::lock_guard<std::mutex> lock(listener_mutex_);
        listener_.Close();
    }
    // Connections accepted, and those served to their end.
    int connections() const { return connections_.load(); }
    int ended() const { return ended_.load(); }

private:
    void Run() {
        while (!stop_ && (max_connections_ == 0 || connections_ < max_connections_)) {
            int fd = -1;
            {
                std::lock_guard<std::mutex> lock(listener_mutex_);
                fd = listener_.Accept(0);
            }
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(connection_mutex_);
                connection_fd_ = fd;
            }
            ++connections_;
            serve_(fd);
            {
                std::lock_guard<std::mutex> lock(connection_mutex_);
                ::close(fd);
                connection_fd_ = -1;
            }
            ++ended_;
        }
    }

    const int max_connections_;
    Listener listener_;
    std::function<void(int fd)> serve_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> ended_{0};
    std::mutex listener_mutex_;
    std::mutex connection_mutex_;
    int connection_fd_ = -1;
    std::thread thread_;
};

}  // namespace loopback

// A real mosquitto on a free loopback port, in a temporary folder of its own, stopped by pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace cloud_test {

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed before the return, so the port is not held for the caller.
inline uint16_t FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A completed TCP connection is enough; no MQTT is spoken.
inline bool PortAccepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Owns a temporary folder and at most one broker process; pid_ is -1 while none runs. The
// destructor stops the broker before it removes the configuration, and rmdir works only once the
// folder is empty.
class TestBroker {
public:
    TestBroker() {
        char folder_template[] = "/tmp/tarn_broker_XXXXXX";
        if (mkdtemp(folder_template) != nullptr) {
            folder_ = folder_template;
        }
    }
    ~TestBroker() {
        Stop();
        std::remove((folder_ + "/mosquitto.conf").c_str());
        rmdir(folder_.c_str());
    }

    // Starts on port (a free one when 0); true once it accepts connections.
    bool Start(uint16_t port = 0) {
        // Passing an earlier port() brings a stopped broker back where its clients expect it.
        port_ = port != 0 ? port : FreeLoopbackPort();
        std::ofstream(folder_ + "/mosquitto.conf")
            << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        pid_ = fork();
        if (pid_ == 0) {
            int null_fd = ::open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execlp("mosquitto", "mosquitto", "-c", (folder_ + "/mosquitto.conf").c_str(),
                   static_cast<char*>(nullptr));
            // Reached only if mosquitto could not be run. _exit ends the child here, so it never
            // goes on as a second copy of the test program; the parent notices when its 10 seconds
            // run out.
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (PortAccepts(port_)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits for the process to end, so that no zombie stays behind and the port is no longer in
    // use by it. Resetting pid_ makes a second call, such as the destructor's, do nothing.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    uint16_t port() const { return port_; }

private:
    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace cloud_test

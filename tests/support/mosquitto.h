// A real mosquitto on a free loopback port, in a temporary folder of its own that holds its
// configuration and its log (mosquitto.log), stopped by its pid. Made with kAnonymous it takes
// anyone, with mosquitto's own limits on what it queues for a client. Made with kWithUser it
// takes only kUser with kPassword (a password file of that one user) and keeps every message
// for a slow or absent client (no limit on queued or in-flight messages: the benchmark's
// backlog). Start after Stop brings it up again on the same port, as a broker that came back.
//
//   Mosquitto broker(Mosquitto::kAnonymous);
//   ASSERT_TRUE(broker.Start());
//   ... connect to 127.0.0.1:broker.port() ...
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "loopback.h"

class Mosquitto {
public:
    enum Access { kAnonymous, kWithUser };
    static constexpr const char* kUser = "tester";
    static constexpr const char* kPassword = "s3cret-pass";

    explicit Mosquitto(Access access) : access_(access), port_(loopback::FreePort()) {
        char folder_template[] = "/tmp/tarn_mosquitto_XXXXXX";
        if (::mkdtemp(folder_template) != nullptr) {
            folder_ = folder_template;
            // Started as root, mosquitto drops to its own user, which must still read these.
            ::chmod(folder_.c_str(), 0755);
        }
    }
    ~Mosquitto() {
        Stop();
        std::error_code ignored;
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    uint16_t port() const { return port_; }

    // Starts the broker; true once it accepts connections.
    bool Start() {
        if (folder_.empty() || (!configured_ && !Configure())) {
            return false;
        }
        const int log_fd = ::open((folder_ + "/mosquitto.log").c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const bool started =
            log_fd >= 0 && broker_.Start({"mosquitto", "-c", folder_ + "/mosquitto.conf"}, log_fd);
        if (log_fd >= 0) {
            ::close(log_fd);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started && std::chrono::steady_clock::now() < deadline) {
            if (loopback::Accepts(port_)) {
                return true;
            }
            if (broker_.Ended()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Ends the broker at once, as a crash would.
    void Stop() { broker_.Stop(SIGKILL); }

private:
    bool Configure() {
        std::string access = "allow_anonymous true\n";
        std::string limits;
        if (access_ == kWithUser) {
            const std::string passwords = folder_ + "/passwd";
            if (!WriteFile(passwords, std::string(kUser) + ":" + kPassword + "\n")) {
                return false;
            }
            const std::string hash = "mosquitto_passwd -U '" + passwords + "' >/dev/null 2>&1";
            if (std::system(hash.c_str()) != 0) {
                return false;
            }
            ::chmod(passwords.c_str(), 0644);
            access = "allow_anonymous false\npassword_file " + passwords + "\n";
            limits = "max_queued_messages 0\nmax_inflight_messages 0\n";
        }
        configured_ = WriteFile(folder_ + "/mosquitto.conf",
                                "listener " + std::to_string(port_) + " 127.0.0.1\n" + access +
                                    "persistence false\n" + limits + "log_dest stdout\n");
        return configured_;
    }
    static bool WriteFile(const std::string& path, const std::string& text) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            return false;
        }
        bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        return std::fclose(file) == 0 && written;
    }

    const Access access_;
    const uint16_t port_;
    std::string folder_;
    bool configured_ = false;
    ChildProcess broker_;
};

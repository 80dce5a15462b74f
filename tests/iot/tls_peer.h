// Real TLS peers for the transport and HTTP tests: throwaway certificates made by openssl in a
// temporary folder and the Python TLS server of tests/iot/servers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../support/child_process.h"

namespace iot_test {

inline std::string ServersDir() { return std::string(TARN_SOURCE_DIR) + "/tests/iot/servers"; }

inline std::string MakeTempDir(const char* tag) {
    std::string pattern = ::testing::TempDir() + "tarn_" + tag + "_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = ::mkdtemp(buffer.data());
    return made != nullptr ? std::string(made) : std::string();
}

inline void RemoveTree(const std::string& dir) {
    if (!dir.empty() && dir.find("tarn_") != std::string::npos) {
        std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
            // nothing more to do: the folder is temporary
        }
    }
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Certificates made fresh by openssl (see servers/make_certs.sh).
inline bool MakeCertificates(const std::string& dir) {
    std::string output;
    int status = RunProgram({"/bin/bash", ServersDir() + "/make_certs.sh", dir}, &output);
    if (status != 0) {
        std::fprintf(stderr, "make_certs.sh failed: %s\n", output.c_str());
    }
    return status == 0;
}

// The Python TLS server, started on a free loopback port and stopped by its pid.
class TlsServer {
public:
    TlsServer(const std::string& cert, const std::string& key, const std::string& mode) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return;
        }
        server_.Start({"/usr/bin/python3", ServersDir() + "/tls_server.py", "--cert", cert, "--key",
                       key, "--mode", mode, "--lifetime", "120"},
                      pipe_fds[1], ChildProcess::kStandardOutput);
        ::close(pipe_fds[1]);
        FILE* out = ::fdopen(pipe_fds[0], "r");
        char line[128];
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            unsigned port = 0;
            if (std::sscanf(line, "PORT %u", &port) == 1) {
                port_ = static_cast<uint16_t>(port);
            }
        }
        if (out != nullptr) {
            std::fclose(out);
        }
    }
    ~TlsServer() { server_.Stop(SIGTERM); }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    uint16_t port() const { return port_; }

private:
    ChildProcess server_;
    uint16_t port_ = 0;
};

}  // namespace iot_test

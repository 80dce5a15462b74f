// Real TLS peers for the transport and HTTP tests: throwaway certificates made by openssl in a
// temporary folder and the Python TLS server of tests/iot/servers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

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

// Runs a program with arguments; returns its exit status (or -1) and collects its output.
inline int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string collected;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        collected.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    if (output != nullptr) {
        *output = collected;
    }
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        if (::pipe(pipe_fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::string script = ServersDir() + "/tls_server.py";
        std::vector<std::string> argv = {
            "/usr/bin/python3", script, "--cert",     cert, "--key", key,
            "--mode",           mode,   "--lifetime", "120"};
        std::vector<char*> args;
        for (std::string& arg : argv) {
            args.push_back(&arg[0]);
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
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
    ~TlsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace iot_test

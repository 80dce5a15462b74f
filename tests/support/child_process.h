// A program that a test starts: a server for as long as the test needs it (mosquitto, the
// Python TLS server), ended by its pid, or a tool run to its end (openssl's script).
//
//   ChildProcess server;
//   server.Start({"mosquitto", "-c", config}, log_fd);   // both outputs to log_fd
//   ...
//   server.Stop(SIGKILL);                                // or the destructor does
//
// POSIX: the Windows build leaves the tests that include this out.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    enum Outputs { kStandardOutput, kBothOutputs };

    ChildProcess() = default;
    ~ChildProcess() { Stop(SIGKILL); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path, or a name looked up on PATH) with the arguments, its standard
    // output (and its standard error with kBothOutputs) going to out_fd. False when it could
    // not start.
    bool Start(const std::vector<std::string>& argv, int out_fd, Outputs outputs = kBothOutputs) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        if (outputs == kBothOutputs) {
            posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid_ > 0;
    }
    // True once the program has ended (it is reaped then).
    bool Ended() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ <= 0;
    }
    // Waits for the end; the exit status, or -1 when it did not exit by itself.
    int Wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // Ends the program with the signal and waits for it.
    void Stop(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            Wait();
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs argv to its end; its exit status (or -1), and in *output (when not null) what it wrote
// on its standard output and standard error.
inline int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    ChildProcess program;
    bool started = program.Start(argv, pipe_fds[1]);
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
    return started ? program.Wait() : -1;
}

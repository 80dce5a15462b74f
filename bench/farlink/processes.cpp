/*
 * Starts child programs and keeps their pids in one locked set, from which Stop and WaitExit
 * remove a child once it is reaped. Both also set the caller's pid to -1, so a second call on it
 * does nothing. CleanUp runs the stored cleanup, then kills whatever the set still holds.
 * HandleSignals has to run before other threads exist, because a thread inherits its creator's
 * signal mask.
 */
#include "farlink/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

namespace farlink {
namespace {

std::mutex g_lock;
std::set<pid_t> g_children;
std::function<void()> g_cleanup;
bool g_cleaned = false;

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void Fail(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    throw Failure(text);
}

pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int stderr_fd) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Held across the fork and the insert, so CleanUp cannot walk the set between them and miss
    // this child.
    std::lock_guard<std::mutex> guard(g_lock);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Covers only a parent that ends from here on; the getppid check catches one that ended
        // just after the fork.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);  // the benchmark already went
        }
        sigset_t signals = StopSignals();
        // Blocked and ignored signals both survive exec, so the benchmark's settings are undone
        // here.
        sigprocmask(SIG_UNBLOCK, &signals, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int null_fd = open("/dev/null", O_RDWR);
        // dup2 leaves its copy without close-on-exec, so pipe ends made with O_CLOEXEC stay open
        // as 0, 1 and 2.
        dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
        dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
        dup2(stderr_fd >= 0 ? stderr_fd : null_fd, 2);
        for (int fd = 3; fd < 4096; ++fd) {
            close(fd);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid > 0) {
        g_children.insert(pid);
    }
    return pid;
}

void Stop(pid_t* pid) {
    if (*pid <= 0) {
        return;
    }
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    std::lock_guard<std::mutex> guard(g_lock);
    g_children.erase(*pid);
    *pid = -1;
}

int WaitExit(pid_t* pid, int timeout_ms) {
    if (*pid <= 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    // WNOHANG returns 0 while the child runs, hence the polling. A child ended by a signal gives
    // -1, just as a timeout does.
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(*pid, &status, WNOHANG) == *pid) {
            std::lock_guard<std::mutex> guard(g_lock);
            g_children.erase(*pid);
            *pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Stop(pid);
    return -1;
}

void HandleSignals(std::function<void()> cleanup) {
    g_cleanup = std::move(cleanup);
    sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int taken = 0;
        sigwait(&signals, &taken);
        std::fprintf(stderr, "\nfarlink_bench: signal %d, stopping what it started\n", taken);
        CleanUp();
        _exit(130);
    }).detach();
}

void CleanUp() {
    std::function<void()> cleanup;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_cleaned) {
            g_cleaned = true;
            cleanup = g_cleanup;
        }
    }
    // Called without g_lock, because the cleanup may itself call Spawn or Stop, which take it.
    if (cleanup) {
        cleanup();
    }
    std::lock_guard<std::mutex> guard(g_lock);
    for (pid_t pid : g_children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    g_children.clear();
}

}  // namespace farlink

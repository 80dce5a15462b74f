// The programs the far-link benchmark starts (the broker, the emulator, its hosts, mosquitto_sub
// and mosquitto_pub), kept in one list so that every way out ends them: the normal end, a
// failure (Fail throws, main cleans up), SIGINT, SIGTERM and SIGHUP (a thread of their own waits
// for them and cleans up), and the benchmark killed outright (each child gets SIGKILL when the
// thread that started it ends: start them from the main thread only).
#pragma once

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace farlink {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws a Failure with the formatted text.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...);

// Starts argv[0] (looked up on PATH) with the given descriptors as its standard input, output
// and error (-1: /dev/null) and the signals unblocked; the child is listed until Stop.
pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd = -1, int stdout_fd = -1,
            int stderr_fd = -1);
// Ends the child with SIGKILL (if it still runs), reaps it and sets *pid to -1.
void Stop(pid_t* pid);
// Waits up to timeout_ms for the child to end; its exit status, or -1 (it is then killed).
int WaitExit(pid_t* pid, int timeout_ms);

// Blocks SIGINT, SIGTERM and SIGHUP in every thread to come and starts the thread that takes
// them: it runs cleanup (once, also when the main thread runs it at the same time) and exits
// with status 130. Call first thing in main.
void HandleSignals(std::function<void()> cleanup);
// Runs the cleanup given to HandleSignals at most once, then kills every listed child.
void CleanUp();

}  // namespace farlink

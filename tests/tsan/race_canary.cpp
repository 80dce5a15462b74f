// A deliberate data race, for the ThreadSanitizer step of CI to catch (scripts/tsan.sh): if
// its report does not appear in the report folder, the checking itself is broken.
//
// The program re-runs itself as a child, as the tests' own programs do, and ignores how the
// child ends: the report must reach the folder from the child all the same. The race is in
// library code (two threads filing keys into one repeat history, which only the delivering
// thread may touch), so it also shows that the library's objects are instrumented.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "datapath/inbound.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        datapath::RepeatHistory history;
        std::thread other([&history] {
            for (uint64_t key = 0; key < 1000; ++key) {
                datapath::CheckRepeat(history, key);
            }
        });
        for (uint64_t key = 1000; key < 2000; ++key) {
            datapath::CheckRepeat(history, key);
        }
        other.join();
        return 0;
    }
    pid_t child = fork();
    if (child == 0) {
        char child_flag[] = "--child";
        char* args[] = {argv[0], child_flag, nullptr};
        execv("/proc/self/exe", args);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("race canary: the child ended with status %d (not looked at)\n", status);
    return 0;
}

/*
 * Locates the running executable, writes debug text to standard error and draws random numbers
 * through Linux calls, keeping no state between calls.
 */
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace platform {

size_t ExecutablePath(char* buffer, size_t buffer_size) {
    if (buffer == nullptr || buffer_size < 2) {
        return 0;
    }
    ssize_t length = readlink("/proc/self/exe", buffer, buffer_size - 1);
    // readlink cuts a long path silently and adds no terminator. A result that fills the space
    // offered may be cut, so it counts as failure: with a 16-byte buffer, 14 characters pass and
    // 15 do not.
    if (length <= 0 || static_cast<size_t>(length) >= buffer_size - 1) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[length] = '\0';
    return static_cast<size_t>(length);
}

char PathSeparator() { return '/'; }

void DebugOutput(const char* text) {
    if (text != nullptr) {
        fputs(text, stderr);
        fflush(stderr);
    }
}

uint32_t RandomU32() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    // No kernel randomness: fall back to a per-call generator seeded from the clock.
    std::random_device device;
    return device();
}

}  // namespace platform

// Lines from a pipe, one at a time, with an optional limit on the wait for each.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace farlink {

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its end; false at the end of the pipe, or when timeout_ms (if not
    // negative) passed without a whole line.
    bool Next(std::string* line, int timeout_ms = -1) {
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            pollfd entry{fd_, POLLIN, 0};
            int ready = ::poll(&entry, 1, timeout_ms);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
            char chunk[65536];
            ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

}  // namespace farlink

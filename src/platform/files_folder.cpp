// Where the library keeps its own files, the same on every system: the executable's folder,
// unless the host names another through the environment.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

bool EndsInSeparator(const char* text, size_t length) {
    // Windows takes both separators; elsewhere '/' is the system's own.
    return length > 0 && (text[length - 1] == PathSeparator() || text[length - 1] == '/');
}

}  // namespace

size_t FilesFolder(char* buffer, size_t buffer_size) {
    if (buffer == nullptr || buffer_size < 2) {
        return 0;
    }
    buffer[0] = '\0';
    const char* named = std::getenv("TARNCLOUD_HOME");
    if (named != nullptr && named[0] != '\0') {
        size_t length = std::strlen(named);
        bool add_separator = !EndsInSeparator(named, length);
        if (length + (add_separator ? 1 : 0) >= buffer_size) {
            return 0;
        }
        std::memcpy(buffer, named, length);
        if (add_separator) {
            buffer[length++] = PathSeparator();
        }
        buffer[length] = '\0';
        return length;
    }
    size_t length = ExecutablePath(buffer, buffer_size);
    while (length > 0 && buffer[length - 1] != PathSeparator()) {
        --length;
    }
    buffer[length] = '\0';
    return length;
}

}  // namespace platform

#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace platform {
namespace {

// Needs out_size of at least 1, as ReadProfileString checks first: at 0, out_size - 1 would wrap.
// With out_size 4, "abcdef" is stored as "abc" and gives 3.
size_t StoreDefault(const char* default_value, char* out, size_t out_size) {
    const char* value = default_value != nullptr ? default_value : "";
    size_t length = std::strlen(value);
    if (length > out_size - 1) {
        length = out_size - 1;
    }
    std::memcpy(out, value, length);
    out[length] = '\0';
    return length;
}

}  // namespace

size_t ReadProfileString(const char* section, const char* key, const char* default_value, char* out,
                         size_t out_size, const char* file_path) {
    if (out == nullptr || out_size == 0) {
        return 0;
    }
    // A missing section or key name would make the system list names instead of reading one.
    if (section == nullptr || key == nullptr || file_path == nullptr) {
        return StoreDefault(default_value, out, out_size);
    }
    DWORD capacity = out_size > 0x7FFFFFFFU ? 0x7FFFFFFFU : static_cast<DWORD>(out_size);
    DWORD stored = GetPrivateProfileStringA(
        section, key, default_value != nullptr ? default_value : "", out, capacity, file_path);
    out[stored < capacity ? stored : capacity - 1] = '\0';
    return static_cast<size_t>(stored);
}

std::string ProfileTextFault(const std::string& text) {
    // The system's reader takes UTF-16 with its byte order mark as well.
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
        return "";
    }
    return ControlByteFault(text);
}

}  // namespace platform

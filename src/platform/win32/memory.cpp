#include <windows.h>

#include "platform/platform.h"

namespace platform {

void WipeMemory(void* data, size_t length) {
    if (data != nullptr && length > 0) {
        // Writes through a volatile pointer, which the compiler keeps.
        SecureZeroMemory(data, length);
    }
}

}  // namespace platform

#include "platform/platform.h"

#include <windows.h>
#include <wincrypt.h>

namespace platform {

size_t ExecutablePath(char* buffer, size_t buffer_size) {
    if (buffer == nullptr || buffer_size < 2) {
        return 0;
    }
    DWORD capacity = buffer_size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer_size);
    // NULL names the process's main executable (the host program), not this library.
    DWORD length = GetModuleFileNameA(nullptr, buffer, capacity);
    if (length == 0 || length >= capacity) {
        // Failed, or cut to fit (the system then fills the whole buffer).
        buffer[0] = '\0';
        return 0;
    }
    buffer[length] = '\0';
    return static_cast<size_t>(length);
}

char PathSeparator() { return '\\'; }

void DebugOutput(const char* text) {
    if (text != nullptr) {
        OutputDebugStringA(text);
    }
}

uint32_t RandomU32() {
    uint32_t value = 0;
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL,
                             CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        BOOL filled = CryptGenRandom(provider, sizeof value, reinterpret_cast<BYTE*>(&value));
        CryptReleaseContext(provider, 0);
        if (filled) {
            return value;
        }
    }
    // No system randomness: mix the clocks, which is still better than a fixed value.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<uint32_t>(counter.QuadPart) ^ (GetTickCount() << 16) ^
           GetCurrentThreadId();
}

}  // namespace platform

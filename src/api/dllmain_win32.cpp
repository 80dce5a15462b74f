// The library's entry point on Windows. It sets nothing up (everything is created on the first
// export call) and always reports success. It notes only whether a detach comes from the end of
// the process: the objects destroyed after it then must not wait for the service thread, which
// the system has already ended (see platform/library_lifetime.h).
#if defined(_WIN32)

#include <windows.h>

#include "platform/library_lifetime.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    if (reason == DLL_PROCESS_DETACH) {
        // A non-null reserved argument means the process is ending, null a FreeLibrary.
        platform::NoteProcessDetach(reserved != nullptr);
    }
    return TRUE;
}

#endif

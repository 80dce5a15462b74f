#include "platform/library_lifetime.h"

#include <atomic>

#include <windows.h>

namespace platform {
namespace {

std::atomic<bool> g_process_exiting{false};

}  // namespace

bool ProcessExiting() { return g_process_exiting.load(std::memory_order_acquire); }

void NoteProcessDetach(bool process_exiting) {
    if (process_exiting) {
        g_process_exiting.store(true, std::memory_order_release);
    }
}

void LibraryReference::Acquire() {
    if (module_ != nullptr) {
        return;
    }
    HMODULE module = nullptr;
    // The module whose code holds this function: TarnCloud.dll (or a test program).
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(&ProcessExiting), &module)) {
        module_ = module;
    }
}

void LibraryReference::Release() {
    if (module_ == nullptr || ProcessExiting()) {
        return;
    }
    // The host holds its own reference while it calls into the library, so this never unloads
    // the code that is running it.
    FreeLibrary(static_cast<HMODULE>(module_));
    module_ = nullptr;
}

}  // namespace platform

/*
 * tarncloud_exports.h - the functions TarnCloud exports, listed once.
 *
 * TARNCLOUD_EXPORTS(X) expands X(prefix, name, stack_bytes) once for each of the 26 exports,
 * in the order of the export table:
 *   - prefix and name make the export's name: X(TCAN_, OpenDevice, 12) is TCAN_OpenDevice;
 *     GetIProperty and ReleaseIProperty have no prefix. A host that binds the exports by name
 *     calls them by the name alone (library.OpenDevice), as the python-can interface does.
 *   - stack_bytes is what the arguments take on the 32-bit stack, the @N of the stdcall name.
 *
 * Everything that names the exports takes them from here: the build writes TarnCloud.def from
 * this list (it parses the X(...) lines: keep one entry per line), src/api/exports.cpp checks
 * every entry against its prototype in tarncloud.h and that it is defined with TARN_EXPORT (the
 * one frame that keeps every exception from the host), and the hosts that load the library by
 * name bind tarncloud::ExportTable below.
 *
 * Example, every name as a string:
 *   #define EXPORT_NAME(prefix, name, stack_bytes) #prefix #name,
 *   static const char* const names[] = {TARNCLOUD_EXPORTS(EXPORT_NAME)};
 */
#ifndef TARNCLOUD_EXPORTS_H
#define TARNCLOUD_EXPORTS_H

#include "tarncloud.h"

/* clang-format off */
#define TARNCLOUD_EXPORTS(X)                  \
    X(TCAN_, OpenDevice, 12)                  \
    X(TCAN_, CloseDevice, 4)                  \
    X(TCAN_, GetDeviceInf, 8)                 \
    X(TCAN_, InitCAN, 12)                     \
    X(TCAN_, StartCAN, 4)                     \
    X(TCAN_, ResetCAN, 4)                     \
    X(TCAN_, ClearBuffer, 4)                  \
    X(TCAN_, ReadChannelErrInfo, 8)           \
    X(TCAN_, ReadChannelStatus, 8)            \
    X(TCAN_, GetReceiveNum, 8)                \
    X(TCAN_, Transmit, 12)                    \
    X(TCAN_, Receive, 16)                     \
    X(TCAN_, TransmitFD, 12)                  \
    X(TCAN_, ReceiveFD, 16)                   \
    X(TCAN_, TransmitData, 12)                \
    X(TCAN_, ReceiveData, 16)                 \
    X(TCAN_, GetReference, 20)                \
    X(TCAN_, SetReference, 20)                \
    X(, GetIProperty, 4)                      \
    X(, ReleaseIProperty, 4)                  \
    X(TCLOUD_, SetServerInfo, 16)             \
    X(TCLOUD_, ConnectServer, 8)              \
    X(TCLOUD_, IsConnected, 0)                \
    X(TCLOUD_, DisconnectServer, 0)           \
    X(TCLOUD_, GetUserData, 4)                \
    X(TCLOUD_, ReceiveGPS, 16)
/* clang-format on */

#ifdef __cplusplus

namespace tarncloud {

/* Every export as a typed pointer, under its name without the prefix. */
struct ExportTable {
#define TARNCLOUD_EXPORT_MEMBER(prefix, name, stack_bytes) decltype(&::prefix##name) name = nullptr;
    TARNCLOUD_EXPORTS(TARNCLOUD_EXPORT_MEMBER)
#undef TARNCLOUD_EXPORT_MEMBER
};

/* Fills table with what find(name) gives for each export's name: find is a callable that takes
 * the name and returns its address as a void pointer, or null (dlsym on a handle, GetProcAddress
 * cast to void*). Returns how many of the 26 were found; *missing, when missing is not null,
 * names the first one that was not (null when every one was).
 *
 *   tarncloud::ExportTable api;
 *   const char* missing = nullptr;
 *   tarncloud::BindExports([handle](const char* name) { return dlsym(handle, name); }, &api,
 *                          &missing);
 *   if (missing == nullptr) api.ConnectServer("alice", password);
 */
template <typename Find>
int BindExports(const Find& find, ExportTable* table, const char** missing = nullptr) {
    int found = 0;
    if (missing != nullptr) {
        *missing = nullptr;
    }
#define TARNCLOUD_EXPORT_BIND(prefix, name, stack_bytes)                        \
    table->name = reinterpret_cast<decltype(table->name)>(find(#prefix #name)); \
    if (table->name != nullptr) {                                               \
        ++found;                                                                \
    } else if (missing != nullptr && *missing == nullptr) {                     \
        *missing = #prefix #name;                                               \
    }
    TARNCLOUD_EXPORTS(TARNCLOUD_EXPORT_BIND)
#undef TARNCLOUD_EXPORT_BIND
    return found;
}

}  // namespace tarncloud

#endif /* __cplusplus */

#endif /* TARNCLOUD_EXPORTS_H */

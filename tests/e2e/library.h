// libTarnCloud.so loaded the way a host loads it: dlopen, then every export by name.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "tarncloud.h"

namespace e2e {

struct Library {
    decltype(&TCAN_OpenDevice) OpenDevice;
    decltype(&TCAN_CloseDevice) CloseDevice;
    decltype(&TCAN_GetDeviceInf) GetDeviceInf;
    decltype(&TCAN_InitCAN) InitCAN;
    decltype(&TCAN_StartCAN) StartCAN;
    decltype(&TCAN_ReadChannelErrInfo) ReadChannelErrInfo;
    decltype(&TCAN_GetReceiveNum) GetReceiveNum;
    decltype(&TCAN_Transmit) Transmit;
    decltype(&TCAN_Receive) Receive;
    decltype(&TCAN_TransmitFD) TransmitFD;
    decltype(&TCAN_ReceiveFD) ReceiveFD;
    decltype(&TCAN_TransmitData) TransmitData;
    decltype(&TCAN_ReceiveData) ReceiveData;
    decltype(&TCAN_GetReference) GetReference;
    decltype(&TCAN_SetReference) SetReference;
    decltype(&TCLOUD_SetServerInfo) SetServerInfo;
    decltype(&TCLOUD_ConnectServer) ConnectServer;
    decltype(&TCLOUD_IsConnected) IsConnected;
    decltype(&TCLOUD_DisconnectServer) DisconnectServer;
    decltype(&TCLOUD_GetUserData) GetUserData;
    decltype(&TCLOUD_ReceiveGPS) ReceiveGPS;

    // Loaded once per process and never unloaded: the library's session lives until exit.
    static const Library* Get() {
        static Library library;
        static bool loaded = library.Load();
        return loaded ? &library : nullptr;
    }

private:
    template <typename Function>
    bool Bind(void* handle, const char* name, Function* function) {
        *function = reinterpret_cast<Function>(dlsym(handle, name));
        if (*function == nullptr) {
            std::fprintf(stderr, "missing export %s\n", name);
        }
        return *function != nullptr;
    }

    bool Load() {
        void* handle = dlopen(TARN_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return false;
        }
        bool ok = true;
        ok &= Bind(handle, "TCAN_OpenDevice", &OpenDevice);
        ok &= Bind(handle, "TCAN_CloseDevice", &CloseDevice);
        ok &= Bind(handle, "TCAN_GetDeviceInf", &GetDeviceInf);
        ok &= Bind(handle, "TCAN_InitCAN", &InitCAN);
        ok &= Bind(handle, "TCAN_StartCAN", &StartCAN);
        ok &= Bind(handle, "TCAN_ReadChannelErrInfo", &ReadChannelErrInfo);
        ok &= Bind(handle, "TCAN_GetReceiveNum", &GetReceiveNum);
        ok &= Bind(handle, "TCAN_Transmit", &Transmit);
        ok &= Bind(handle, "TCAN_Receive", &Receive);
        ok &= Bind(handle, "TCAN_TransmitFD", &TransmitFD);
        ok &= Bind(handle, "TCAN_ReceiveFD", &ReceiveFD);
        ok &= Bind(handle, "TCAN_TransmitData", &TransmitData);
        ok &= Bind(handle, "TCAN_ReceiveData", &ReceiveData);
        ok &= Bind(handle, "TCAN_GetReference", &GetReference);
        ok &= Bind(handle, "TCAN_SetReference", &SetReference);
        ok &= Bind(handle, "TCLOUD_SetServerInfo", &SetServerInfo);
        ok &= Bind(handle, "TCLOUD_ConnectServer", &ConnectServer);
        ok &= Bind(handle, "TCLOUD_IsConnected", &IsConnected);
        ok &= Bind(handle, "TCLOUD_DisconnectServer", &DisconnectServer);
        ok &= Bind(handle, "TCLOUD_GetUserData", &GetUserData);
        ok &= Bind(handle, "TCLOUD_ReceiveGPS", &ReceiveGPS);
        return ok;
    }
};

}  // namespace e2e

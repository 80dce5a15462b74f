#include "library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace tcloud {
namespace {

template <typename Function>
bool Resolve(void* handle, const char* name, Function* out, std::string* error) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        *error = std::string("the library does not export ") + name;
        return false;
    }
    *out = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

LoadedLibrary::~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

bool LoadedLibrary::Load(const std::string& path, std::string* error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown reason");
        return false;
    }
    TarnCloudApi api;
    const bool resolved =
        Resolve(handle, "TCAN_OpenDevice", &api.OpenDevice, error) &&
        Resolve(handle, "TCAN_CloseDevice", &api.CloseDevice, error) &&
        Resolve(handle, "TCAN_GetDeviceInf", &api.GetDeviceInf, error) &&
        Resolve(handle, "TCAN_InitCAN", &api.InitCAN, error) &&
        Resolve(handle, "TCAN_StartCAN", &api.StartCAN, error) &&
        Resolve(handle, "TCAN_ReadChannelErrInfo", &api.ReadChannelErrInfo, error) &&
        Resolve(handle, "TCAN_Transmit", &api.Transmit, error) &&
        Resolve(handle, "TCAN_Receive", &api.Receive, error) &&
        Resolve(handle, "TCAN_TransmitFD", &api.TransmitFD, error) &&
        Resolve(handle, "TCAN_ReceiveFD", &api.ReceiveFD, error) &&
        Resolve(handle, "TCAN_ReceiveData", &api.ReceiveData, error) &&
        Resolve(handle, "TCAN_GetReference", &api.GetReference, error) &&
        Resolve(handle, "TCAN_SetReference", &api.SetReference, error) &&
        Resolve(handle, "TCLOUD_SetServerInfo", &api.SetServerInfo, error) &&
        Resolve(handle, "TCLOUD_ConnectServer", &api.ConnectServer, error) &&
        Resolve(handle, "TCLOUD_IsConnected", &api.IsConnected, error) &&
        Resolve(handle, "TCLOUD_DisconnectServer", &api.DisconnectServer, error) &&
        Resolve(handle, "TCLOUD_GetUserData", &api.GetUserData, error) &&
        Resolve(handle, "TCLOUD_ReceiveGPS", &api.ReceiveGPS, error);
    if (!resolved) {
        *error = path + ": " + *error;
        dlclose(handle);
        return false;
    }
    handle_ = handle;
    api_ = api;
    path_ = path;
    return true;
}

std::string ExecutableFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    std::string folder(path, static_cast<size_t>(length));
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return "";
    return folder.substr(0, slash + 1);
}

std::vector<std::string> DefaultLibraryPaths() {
    std::vector<std::string> paths;
    const std::string folder = ExecutableFolder();
    if (!folder.empty()) paths.push_back(folder + "libTarnCloud.so");
#ifdef TCLOUD_INSTALLED_LIBRARY
    if (!folder.empty()) paths.push_back(folder + TCLOUD_INSTALLED_LIBRARY);
#endif
#ifdef TCLOUD_BUILD_LIBRARY
    paths.push_back(TCLOUD_BUILD_LIBRARY);
#endif
#ifdef TCLOUD_LIBRARY_SONAME
    paths.push_back(TCLOUD_LIBRARY_SONAME);  // no slash: dlopen searches the system's folders
#endif
    return paths;
}

bool LoadTarnCloud(const std::string& setting, LoadedLibrary* library, std::string* error) {
    if (!setting.empty()) return library->Load(setting, error);
    std::string tried;
    for (const std::string& path : DefaultLibraryPaths()) {
        if (library->Load(path, error)) return true;
        tried += "\n  " + *error;
    }
    *error = "libTarnCloud.so not found; give --lib PATH or set TCLOUD_LIBRARY" + tried;
    return false;
}

}  // namespace tcloud

/*
 * Turns a library setting into an open dlopen handle with its table of exports bound.
 * LoadTarnCloud hands a named file straight to Load, or tries the candidates of
 * DefaultLibraryPaths in order, the first of them built on ExecutableFolder. Load stores the
 * handle, table and path in the object after BindExports has reported nothing missing, so a failed
 * candidate leaves the object as it was for the next try.
 */
#include "library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>

namespace tcloud {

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
    tarncloud::ExportTable api;
    const char* missing = nullptr;
    tarncloud::BindExports([handle](const char* name) { return dlsym(handle, name); }, &api,
                           &missing);
    if (missing != nullptr) {
        *error = path + ": the library does not export " + missing;
        // handle_ does not hold this handle yet, so the destructor would not release it.
        dlclose(handle);
        return false;
    }
    handle_ = handle;
    api_ = api;
    // A bare soname is found through the run path or the system's search: the file it found.
    struct link_map* map = nullptr;
    path_ = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
                    map->l_name != nullptr && map->l_name[0] == '/'
                ? map->l_name
                : path;
    return true;
}

std::string ExecutableFolder() {
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    std::string folder(path, static_cast<size_t>(length));
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return "";
    // The slash stays: /opt/bin/tcloud gives /opt/bin/, and a file name can be appended directly.
    return folder.substr(0, slash + 1);
}

std::vector<std::string> DefaultLibraryPaths() {
    std::vector<std::string> paths;
    const std::string folder = ExecutableFolder();
    if (!folder.empty()) paths.push_back(folder + "libTarnCloud.so");
#ifdef TCLOUD_INSTALLED_LIBRARY
    if (!folder.empty()) paths.push_back(folder + TCLOUD_INSTALLED_LIBRARY);
#endif
#ifdef TCLOUD_LIBRARY_SONAME
    // No slash: dlopen searches tcloud's run path (the build folder, or the installed lib folder)
    // and then the system's folders.
    paths.push_back(TCLOUD_LIBRARY_SONAME);
#endif
    return paths;
}

bool LoadTarnCloud(const std::string& setting, LoadedLibrary* library, std::string* error) {
    if (!setting.empty()) return library->Load(setting, error);
    std::string tried;
    for (const std::string& path : DefaultLibraryPaths()) {
        if (library->Load(path, error)) return true;
        // The next Load overwrites *error, so the reasons are gathered here, one per line.
        tried += "\n  " + *error;
    }
    *error = "libTarnCloud.so not found; give --lib PATH or set TCLOUD_LIBRARY" + tried;
    return false;
}

}  // namespace tcloud

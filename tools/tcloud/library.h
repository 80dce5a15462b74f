// Loading libTarnCloud.so the way a host application does: dlopen, then one dlsym per export.
// tcloud reaches the library through this table alone, so it also shows that the exported
// interface and include/tarncloud.h are enough to drive the gateways.
#pragma once

#include <string>
#include <vector>

#include "tarncloud_exports.h"

namespace tcloud {

// Owns the dlopen handle; unloading it runs the library's own teardown.
class LoadedLibrary {
public:
    LoadedLibrary() = default;
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Loads the library at path and resolves every export. On failure returns false with a
    // message naming the file or the missing export, and holds nothing.
    bool Load(const std::string& path, std::string* error);

    const tarncloud::ExportTable& api() const { return api_; }
    const std::string& path() const { return path_; }

private:
    void* handle_ = nullptr;
    tarncloud::ExportTable api_;
    std::string path_;
};

// The folder of the running tcloud executable, with a trailing '/'; the library reads
// config.ini and writes cloud.log there. Empty when it cannot be found.
std::string ExecutableFolder();

// Where tcloud looks for the library when neither --lib nor TCLOUD_LIBRARY names one:
// libTarnCloud.so beside the executable, then the installed one (../lib/libTarnCloud.so.1 from
// the executable's folder), then libTarnCloud.so.1 through tcloud's run path (the build folder
// for the build's tcloud; the prefix's lib folder for an installed one, also when it is copied
// elsewhere) and the system's library search.
std::vector<std::string> DefaultLibraryPaths();

// Loads the library that setting names (--lib or TCLOUD_LIBRARY), or when it is empty the first
// of DefaultLibraryPaths() that loads. On failure the message names every file tried.
bool LoadTarnCloud(const std::string& setting, LoadedLibrary* library, std::string* error);

}  // namespace tcloud

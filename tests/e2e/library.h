// libTarnCloud.so loaded the way a host loads it: dlopen, then every export by name.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "tarncloud_exports.h"

namespace e2e {

struct Library : tarncloud::ExportTable {
    // Loaded once per process and never unloaded: the library's session lives until exit.
    static const Library* Get() {
        static Library library;
        static bool loaded = library.Load();
        return loaded ? &library : nullptr;
    }

private:
    bool Load() {
        void* handle = dlopen(TARN_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return false;
        }
        const char* missing = nullptr;
        tarncloud::BindExports([handle](const char* name) { return dlsym(handle, name); }, this,
                               &missing);
        if (missing != nullptr) {
            std::fprintf(stderr, "missing export %s\n", missing);
        }
        return missing == nullptr;
    }
};

}  // namespace e2e

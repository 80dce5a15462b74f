// What the library needs to know about its own loading and unloading.
//
// On Windows the unload of a DLL runs inside the system loader's lock, and a thread that ends
// needs that same lock: waiting there for the service thread deadlocks. Two rules avoid it:
//   - while a thread of the library runs, it holds a LibraryReference, so a FreeLibrary by the
//     host cannot unload the code under that thread; the reference is given back once the thread
//     has been joined (outside the loader), and only then can the library unload;
//   - when the process ends, the system has already stopped every other thread before the
//     library is told: ProcessExiting() is then true and nothing may wait for a thread or take a
//     lock that such a thread may have held. The process ends them all.
// On Linux a shared library's destructors run without such a lock: ProcessExiting() stays false
// and LibraryReference holds nothing.
#pragma once

namespace platform {

#if defined(_WIN32)

// True once the system has begun ending the process (the library's detach with the
// process-termination flag). Threads other than the caller are gone by then.
bool ProcessExiting();

// Called by the library's entry point when it is detached from the process.
void NoteProcessDetach(bool process_exiting);

// Keeps the library loaded while held: one reference to the module that contains this code.
class LibraryReference {
public:
    LibraryReference() = default;
    ~LibraryReference() { Release(); }
    LibraryReference(const LibraryReference&) = delete;
    LibraryReference& operator=(const LibraryReference&) = delete;

    void Acquire();  // no effect when already held
    void Release();  // no effect when not held

private:
    void* module_ = nullptr;
};

#else

inline bool ProcessExiting() { return false; }

class LibraryReference {
public:
    void Acquire() {}
    void Release() {}
};

#endif

}  // namespace platform

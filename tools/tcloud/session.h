// One cloud session of tcloud: load the library, hand it the server settings, connect with a
// clear message for every result, and disconnect when the subcommand ends or is interrupted.
#pragma once

#include <atomic>
#include <string>

#include "library.h"
#include "options.h"

namespace tcloud {

// Set by SIGINT or SIGTERM. The first signal asks the running subcommand to finish cleanly;
// a second one ends the process at once.
extern std::atomic<bool> g_stop_requested;
void InstallStopHandlers();

class Session {
public:
    explicit Session(const ConnectionSettings& settings) : settings_(settings) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads the library, reads the password, sets the servers and connects. Returns kExitOk,
    // or the exit status for the failure after printing what went wrong and what to check.
    int Connect();

    // The device entry with this index, or null (after a message) when the account has none.
    const DeviceEntry* FindDevice(uint32_t device_index) const;

    // Closes the device opened through OpenDevice (if any) and disconnects. Safe to repeat.
    void Close();

    // Opens the device and returns its handle, or 0 after a message.
    uint32_t OpenDevice(uint32_t device_index);

    const TarnCloudApi& api() const { return library_.api(); }

private:
    std::string ServerText(const Endpoint& endpoint, const char* what) const;

    ConnectionSettings settings_;
    LoadedLibrary library_;
    bool connected_ = false;
    uint32_t device_handle_ = 0;
};

}  // namespace tcloud

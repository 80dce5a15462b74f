// One cloud session of tcloud: load the library, hand it the server settings, connect with a
// clear message for every result, and disconnect when the subcommand ends or is interrupted.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "library.h"
#include "options.h"

namespace tcloud {

// Set by SIGINT or SIGTERM once Session::Connect has installed the handlers. The first signal
// asks the running subcommand to finish cleanly; a second one ends the process at once.
extern std::atomic<bool> g_stop_requested;

// Watches the live state of the cloud session (TCAN_GetReference type TARN_REF_SESSION_STATE)
// for a running subcommand and says on standard error when the session is lost and when it is
// back, with how long it was gone:
//   tcloud dump: session lost: the connection to the cloud dropped; the library reconnects
//   tcloud dump: session back after 8.3 s
// when the broker refused some of the open devices' subscriptions (the session stays up) and
// when they are all back, and once when another program took the session over, with what to do:
//   tcloud dump: session taken over by another program on account alice (...)
// A library without that view is not watched (Poll keeps reporting the session up).
class SessionWatch {
public:
    SessionWatch(const tarncloud::ExportTable& api, const char* command, std::string user);

    // Reads the state and prints the line for a change. True while the session is up (with
    // subscriptions missing too).
    bool Poll();
    // Seconds since the session was lost, 0 while it is up.
    double LostSeconds() const;
    // True once the session was taken over: the library does not take it back, so the
    // subcommand ends (exit status 7).
    bool TakenOver() const { return taken_over_; }

private:
    const tarncloud::ExportTable& api_;
    const char* command_;
    std::string user_;
    bool watched_ = true;
    bool lost_ = false;
    bool missing_ = false;  // some subscriptions refused
    bool taken_over_ = false;
    std::chrono::steady_clock::time_point lost_since_{};
};

// The session of a connecting subcommand, after StartCommand: ReadSettings, then (once the
// subcommand's own arguments are checked) Connect.
class Session {
public:
    explicit Session(const char* command) : command_(command) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The connection settings from the options and the environment. False after a message
    // ("tcloud send: no user name: ..."): a usage error.
    bool ReadSettings(const CommandLine& line);
    const ConnectionSettings& settings() const { return settings_; }

    // Installs the stop handlers, prepares config.ini for the library (diagnostics=log when
    // the key is absent; mqtt_client_id=unique for this run alone with --unique-client-id),
    // loads the library, reads the password, sets the servers and connects. Returns kExitOk, or the
    // exit status for the failure after printing what went wrong and what to check.
    int Connect();

    // The device entry with this index, or null (after a message) when the account has none.
    const DeviceEntry* FindDevice(uint32_t device_index) const;

    // True when the device has the channel (or its list gives no channel count); else false
    // after a message that names the channels it has.
    static bool HasChannel(const DeviceEntry& entry, unsigned channel, const char* command);

    // Closes the device opened through OpenDevice (if any) and disconnects. Safe to repeat.
    void Close();

    // Opens the device and returns its handle, or 0 after a message.
    uint32_t OpenDevice(uint32_t device_index);

    const tarncloud::ExportTable& api() const { return library_.api(); }

private:
    static std::string ServerText(const Endpoint& endpoint, const char* what,
                                  uint32_t default_port);
    // Why the connect failed, from the library's TARN_REF_CONNECT_CAUSE, with what to check.
    std::string CauseText(uint32_t cause) const;

    const char* command_;
    ConnectionSettings settings_;
    LoadedLibrary library_;
    bool connected_ = false;
    uint32_t device_handle_ = 0;
};

}  // namespace tcloud

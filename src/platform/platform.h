// The operating-system services the library uses. Nothing above src/platform calls the OS
// directly; posix/ and win32/ implement them, and what is the same on both systems sits in
// src/platform itself (the replaceable clock, name resolution, the library's files folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// ---- clocks --------------------------------------------------------------------------------

// Wall clock in UTC, microseconds since 1970-01-01. Goes through the replaceable clock below,
// so that tests can drive every deadline of the IoT layer by hand.
uint64_t NowMicros();

// Replace the wall clock (nullptr restores the system clock). Returns the previous function.
using ClockFunction = uint64_t (*)();
ClockFunction SetClock(ClockFunction clock);

// The system clock itself, bypassing any replacement.
uint64_t SystemNowMicros();

// Milliseconds since some fixed moment (the system's tick count).
uint32_t TickCountMillis();

void SleepMillis(uint32_t milliseconds);

struct LocalDateTime {
    int year;   // four digits
    int month;  // 1-12
    int day;    // 1-31
    int hour;   // 0-23
    int minute;
    int second;
    int millisecond;  // 0-999; LocalFromEpoch, which takes whole seconds, sets 0
};

// The current local date and time, to the millisecond, all from one reading of the system's
// wall clock (not the replaceable clock). Thread-safe.
LocalDateTime LocalNow();

// Converts seconds since 1970-01-01 UTC to the host's local date and time. Thread-safe.
// Returns false when the system cannot represent the moment.
bool LocalFromEpoch(int64_t epoch_seconds, LocalDateTime* out);

// ---- process ----------------------------------------------------------------------------------

// Full path of the process's main executable into buffer (terminated). Returns its length,
// or 0 when it cannot be found or does not fit.
size_t ExecutablePath(char* buffer, size_t buffer_size);

// The separator the host's file system puts between folders.
char PathSeparator();

// The folder of the library's own files (config.ini, cloud.log) into buffer, ending in the
// path separator: the folder that the environment variable TARNCLOUD_HOME names when it is set
// and not empty (for hosts whose executable is an interpreter such as python3, whose folder is
// not theirs), else the folder of the process's executable. Returns its length, or 0 (buffer
// empty) when neither is known or the folder does not fit.
// Example: TARNCLOUD_HOME=/home/alice/.local/state/tarncloud gives
// "/home/alice/.local/state/tarncloud/"; unset, /opt/host/bin/host gives "/opt/host/bin/".
size_t FilesFolder(char* buffer, size_t buffer_size);

// Writes text to the debugger channel (standard error here).
void DebugOutput(const char* text);

// A random 32-bit value from the system's random source (not the C library's rand state).
uint32_t RandomU32();

// ---- memory ---------------------------------------------------------------------------------

// Overwrites length bytes at data with zeros, in a way the compiler may not leave out, not even
// right before the memory is freed or goes out of scope (where a plain memset is a dead store
// it may drop): for buffers that held a password or a session token. Null data or length 0 do
// nothing.
void WipeMemory(void* data, size_t length);

// ---- settings file ------------------------------------------------------------------------------

// Reads key of section from an INI file the way the system's private-profile reader does:
// section and key names compare case-insensitively, blanks around names and values are
// dropped, a missing file, section or key gives default_value. At most out_size - 1 characters
// are stored, always terminated. Returns the number of characters stored.
// The file is read as the library's own files are (own_files.h): a link or a file that is
// not a plain file of the user's counts as missing (ProfileTextFault's caller says why).
size_t ReadProfileString(const char* section, const char* key, const char* default_value, char* out,
                         size_t out_size, const char* file_path);

// The largest settings file that is read at all.
constexpr size_t kMaxProfileBytes = 1 << 20;

// Why text (a whole settings file) is no text the profile reader takes, or empty when it is:
// "holds a byte that is no text (0x00 at offset 12)", or UTF-16 where the reader takes only
// UTF-8 (on Windows the system's reader takes UTF-16 with its byte order mark too). Tabs, line
// ends and any byte from 0x80 up (UTF-8 or the system's code page) are text.
std::string ProfileTextFault(const std::string& text);
// The part both systems share: the first control byte other than tab, CR and LF, or empty.
std::string ControlByteFault(const std::string& text);

}  // namespace platform

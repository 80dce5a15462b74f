// config.ini as tcloud reads and writes it: the file the library reads its settings from,
// section [TarnCloud] (protocol, cafile, mqtt_tls, diagnostics, mqtt_client_id). Other sections and
// keys, and the order of the lines, stay as they are when tcloud changes a key.
#pragma once

#include <string>
#include <vector>

namespace tcloud {

// The folder of config.ini and cloud.log, with a trailing '/', as the library finds it: the one
// TARNCLOUD_HOME names, else the folder of the tcloud executable. Empty when neither is known.
std::string FilesFolder();

struct IniFile {
    std::vector<std::string> lines;
    bool exists = false;
    bool byte_order_mark = false;  // a UTF-8 one before the first line, written back
    // Why the file that is there is not read, in the library's words ("is a symbolic link",
    // "holds a byte that is no text (0x00 at offset 3)"); empty when it was read.
    std::string fault;
};

// The file's lines; an absent file gives none (exists false). It is read as the library reads
// it: never through a link, only a plain file of this user's (or root's) with one name, of at
// most 1 MiB and text; otherwise fault says why and there are no lines.
IniFile ReadIni(const std::string& path);

// The key's value in [TarnCloud] (names compared without regard to case, blanks around the
// value trimmed), or false when the key is not there.
bool LookupKey(const IniFile& file, const std::string& key, std::string* value);

// Sets key in [TarnCloud] to value, or with an empty value removes it; adds the section when
// there is none.
void AssignKey(IniFile* file, const std::string& key, const std::string& value);

// Writes the file through a new temporary file of a unique name in the same folder (made for
// the user alone), renamed over it: whatever had the name, a link too, is replaced, never
// written through. False when that fails.
bool WriteIni(const std::string& path, const IniFile& file);

// The library's transport diagnostics would go to its standard output, which is tcloud's (a
// dump's candump lines): unless config.ini routes them already, sets diagnostics=log before the
// library reads the file. A user's own choice (stdout, log, none) stays. False with the reason
// when the file cannot be written.
bool RouteLibraryDiagnostics(std::string* error);

// Holds the folder of config.ini locked (flock on the folder) while one tcloud prepares the file
// for the library, lets the library read it and puts it back, so that another tcloud of the same
// folder reads nothing meant for a run that is not its own. Without a folder it holds nothing.
class ConfigLock {
public:
    explicit ConfigLock(const std::string& folder);
    ~ConfigLock();
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;

private:
    int descriptor_ = -1;
};

// A key of config.ini for the library's one reading of the file alone (--unique-client-id):
// the library has no other way in, and reads the file at its first call. Set writes the value
// unless the file has it already; Restore puts back what was there before (the key's old value,
// or no key), keeping every other change. Both under ConfigLock.
// Example: Set("mqtt_client_id", "unique"), the library's first call, Restore(): config.ini is
// as it was, and the library runs with its own client id.
class KeyForOneRead {
public:
    // False with the reason when the file cannot be written.
    bool Set(const std::string& key, const std::string& value, std::string* error);
    void Restore();
    ~KeyForOneRead() { Restore(); }

private:
    std::string path_;
    std::string key_;
    bool written_ = false;
    bool had_value_ = false;
    std::string old_value_;
};

}  // namespace tcloud

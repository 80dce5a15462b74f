/*
 * Turns config.ini of a folder into a ConfigSettings. ReadConfigSettings first lets
 * ConfigFileFault judge the file as a whole, and a fault ends the reading before any key is looked
 * up. Otherwise the keys are read one after another, mostly through one shared buffer, and
 * compared in lower case. A word that is not recognised leaves the default standing and is
 * recorded in the result, as a complaint or in the refused-protocol fields, rather than logged
 * here.
 */
#include "cloud/settings.h"

#include <cctype>

#include "log/logger.h"
#include "platform/own_files.h"
#include "platform/platform.h"

namespace {

// Buffers of the profile reader: at most one character less of each value is kept.
constexpr size_t kValueBuffer = 128;
constexpr size_t kPathBuffer = 1024;

std::string Lower(const char* value) {
    std::string lower;
    for (const char* c = value; *c != '\0'; ++c) {
        // The cast matters: tolower is undefined for negative values other than EOF, and a plain
        // char above 127 may be negative.
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return lower;
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return "";
    }
    // For "  http " begin is 2 and the last non-blank is 5, so 4 characters are kept. The second
    // search cannot fail, since the first found a non-blank.
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Text outside this list counts as on, so "yes", "2" or a misspelt "flase" switches the setting on
// without a complaint.
bool SwitchedOn(const char* value) {
    std::string lower = Lower(value);
    return !(lower.empty() || lower == "0" || lower == "false" || lower == "no" || lower == "off");
}

bool IsAbsolutePath(const char* path) {
    // The second character is read only once the first is known not to be the terminator, so an
    // empty path is not read past its end.
    return path[0] == '/' || path[0] == '\\' ||
           (path[0] != '\0' && path[1] == ':');  // a drive letter
}

}  // namespace

// An empty result means no fault. A missing file counts as none, so the reading goes on and each
// key falls back to its default.
std::string ConfigFileFault(const std::string& folder) {
    platform::OwnFolder own(folder);
    std::string text;
    std::string reason;
    switch (own.ReadAll("config.ini", platform::kMaxProfileBytes, &text, &reason)) {
        case platform::OwnFileStatus::kOk:
            return platform::ProfileTextFault(text);
        case platform::OwnFileStatus::kMissing:
            return "";
        default:
            return reason;
    }
}

ConfigSettings ReadConfigSettings(const std::string& folder) {
    ConfigSettings settings;
    // With no files folder known, the switches come from the bare name config.ini, wherever the
    // system's profile reader finds it, but a CA file is named only beside the executable.
    const std::string path = folder + "config.ini";
    auto read = [&path](const char* key, const char* default_value, char* out, size_t out_size) {
        platform::ReadProfileString("TarnCloud", key, default_value, out, out_size, path.c_str());
    };

    // A file that is there but cannot be read as text (a folder of that name, a link, another
    // user's file, random bytes) gives the defaults and says why, rather than half its values.
    const std::string fault = ConfigFileFault(folder);
    if (!fault.empty()) {
        settings.complaints.push_back("config.ini: " + path + " " + fault +
                                      ": it is not read, the defaults apply");
        return settings;
    }

    char value[kValueBuffer] = {};
    // The buffer is reused for the next key, so text that must last is copied into a string first.
    read("protocol", "https", value, sizeof value);
    const std::string scheme = Lower(Trim(value).c_str());
    if (scheme == "https" || scheme == "http") {
        settings.protocol = scheme;
    } else {
        // An empty or blank value lands here too, whereas the later word keys take an empty value
        // as their default. The text is kept as written, not trimmed or lowered.
        settings.protocol_refused = true;
        settings.refused_protocol = value;
    }
    read("mqtt_tls", "0", value, sizeof value);
    settings.mqtt_tls = SwitchedOn(value);

    // Starts empty, so with no folder known the test below leaves the CA file unset.
    char ca_file[kPathBuffer] = {};
    if (!folder.empty()) {
        read("cafile", "", ca_file, sizeof ca_file);
    }
    if (ca_file[0] != '\0') {
        // No separator is added, so folder must end with one: "conf/" and "ca.pem" give
        // "conf/ca.pem".
        settings.ca_file = IsAbsolutePath(ca_file) ? ca_file : folder + ca_file;
    }

    read("diagnostics", "stdout", value, sizeof value);
    std::string route = Lower(value);
    // This key steers two outputs together, the transport's reports and the logger's notices;
    // "stdout" or an empty value changes neither.
    if (route == "log") {
        settings.diagnostics = iot_report_to_log;
        settings.log.notices = Logger::Notices::kStandardError;
    } else if (route == "none") {
        settings.diagnostics = iot_report_nowhere;
        settings.log.notices = Logger::Notices::kNowhere;
    } else if (route != "stdout" && !route.empty()) {
        settings.complaints.push_back(std::string("config.ini: diagnostics=") + value +
                                      " is none of stdout, log, none: the transport's reports go "
                                      "to standard output");
    }

    read("log", "traffic", value, sizeof value);
    std::string detail = Lower(value);
    if (detail == "session") {
        settings.log.detail = Logger::Detail::kSession;
    } else if (detail == "errors") {
        settings.log.detail = Logger::Detail::kErrors;
    } else if (detail != "traffic" && !detail.empty()) {
        settings.complaints.push_back(std::string("config.ini: log=") + value +
                                      " is none of traffic, session, errors: every line is "
                                      "written");
    }

    // The default is empty, so a missing key and an explicit "wait" both leave the transmit mode
    // as it was.
    read("transmit", "", value, sizeof value);
    std::string transmit = Lower(value);
    if (transmit == "queued") {
        settings.transmit = TransmitMode::kQueued;
    } else if (transmit != "wait" && !transmit.empty()) {
        settings.complaints.push_back(std::string("config.ini: transmit=") + value +
                                      " is none of wait, queued: a transmit waits for its "
                                      "acknowledgements");
    }

    read("mqtt_client_id", "", value, sizeof value);
    std::string client_id = Lower(value);
    if (client_id == "unique") {
        settings.unique_client_id = true;
    } else if (!client_id.empty()) {
        settings.complaints.push_back(std::string("config.ini: mqtt_client_id=") + value +
                                      " is not unique: the client id is the account's own");
    }
    return settings;
}

// Command-line and environment settings of tcloud: a small option parser, the settings every
// subcommand shares (library, servers, account), and reading the password without ever
// taking it from the command line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tcloud {

// Exit statuses. 2-5 are the connect results of TCLOUD_ConnectServer, so a script can tell
// them apart; 6 is any other connect result; 7 a dump whose session was lost and did not come
// back in time, or a dump or send whose session another program took over.
enum ExitStatus {
    kExitOk = 0,
    kExitFailure = 1,
    kExitNothingAnswered = 2,
    kExitLoginRefused = 3,
    kExitMqttFailed = 4,
    kExitNoDevices = 5,
    kExitOtherConnectResult = 6,
    kExitSessionLost = 7,
    kExitUsage = 64,
};

struct OptionRule {
    const char* name;  // without the leading "--"
    bool takes_value;
};

// Options may stand anywhere after the subcommand: "--name value", "--name=value", "-h" for
// --help; "--" ends the options. Everything else is a positional argument, in order.
class CommandLine {
public:
    // Returns false with a message for an unknown option or a missing value.
    bool Parse(int argc, char** argv, int first, const std::vector<OptionRule>& rules,
               std::string* error);

    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The option's value, else the environment variable env (when not null and set), else
    // fallback.
    std::string Value(const std::string& name, const char* env, const std::string& fallback) const;
    // Every value of an option given more than once, in order ("--bus a --bus b"); Value
    // gives the last.
    std::vector<std::string> Values(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, std::vector<std::string>> all_values_;
    std::vector<std::string> positional_;
};

// The options every connecting subcommand takes.
std::vector<OptionRule> ConnectionOptions();

struct Endpoint {
    bool set = false;
    std::string host;
    uint32_t port = 0;
};

struct ConnectionSettings {
    std::string library;   // empty: the default places
    Endpoint rest;         // REST service
    Endpoint credentials;  // MQTT-credential endpoint (the broker is named by its reply)
    std::string user;
    std::string password_file;  // empty: TCLOUD_PASSWORD, else a prompt on the terminal
    uint32_t device_type = 1;   // the host's number for this device library; never 0
    // --unique-client-id (or TCLOUD_CLIENT_ID=unique): this run's MQTT client id gets a random
    // part, so that it and another program of the account each keep a session.
    bool unique_client_id = false;
};

// Fills settings from the options and the environment (TCLOUD_LIBRARY, TCLOUD_REST_SERVER,
// TCLOUD_MQTT_SERVER, TCLOUD_USER, TCLOUD_PASSWORD_FILE, TCLOUD_DEVICE_TYPE, TCLOUD_CLIENT_ID:
// unique, or account for the account's own). Returns false with a message when a value does
// not parse, the user is missing, or --password was given (a password on the command line is
// refused, with a hint to --password-file).
bool ReadConnectionSettings(const CommandLine& line, ConnectionSettings* settings,
                            std::string* error);

// The password: the first line of the password file, else TCLOUD_PASSWORD, else typed at the
// terminal with echo off. Returns false with a message when none of these is available or the
// password is empty (an empty file, an empty TCLOUD_PASSWORD).
bool ReadPassword(const ConnectionSettings& settings, std::string* password, std::string* error);

// A server address: "host:port" or "host" (then default_port), where host is a name or an
// IPv4 address, or an IPv6 address in brackets ("[::1]:42483", "[fe80::1%eth0]"). Returns
// false with the reason in *reason (a phrase for a message) for a URL ("https://h:443": the
// scheme comes from config.ini), a path or user part, an IPv6 address without brackets, a
// host with other characters, an empty host, or a port that is not 1-65535.
// Example: ParseEndpoint("[::1]:42483", 443, &e, &r) gives host "::1", port 42483;
// ParseEndpoint("cloud.example", 443, ...) gives port 443.
bool ParseEndpoint(const std::string& text, uint32_t default_port, Endpoint* out,
                   std::string* reason);

// An endpoint as the user writes it: "cloud.example:443", "[::1]:42483".
std::string EndpointText(const Endpoint& endpoint);

// A decimal or 0x-prefixed number no greater than max. Returns false for anything else.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out);

// Text of a fixed-width, possibly unterminated field of a library record.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    size_t length = 0;
    while (length < N && field[length] != '\0') ++length;
    return std::string(field, length);
}

}  // namespace tcloud

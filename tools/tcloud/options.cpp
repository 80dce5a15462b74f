/*
 * Turns the command line and the environment into checked connection settings and a password.
 * CommandLine::Parse sorts arguments into positionals and named options by a table of rules, and
 * Value then answers from the command line, an environment variable or a fallback, in that order.
 * ReadConnectionSettings reads through Value and checks the texts with ParseEndpoint and
 * ParseNumber; ReadPassword comes after it, since it needs the user and password file found there.
 * ParseEndpoint and ReadConnectionSettings fill a local copy and hand it out on success, while
 * Parse stores as it goes.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tarncloud.h"

namespace tcloud {
namespace {

// The result points into rules, so it is valid only while that vector lives unchanged; null means
// the name is unknown.
const OptionRule* FindRule(const std::vector<OptionRule>& rules, const std::string& name) {
    for (const OptionRule& rule : rules) {
        if (name == rule.name) return &rule;
    }
    return nullptr;
}

// Unset and empty variables look the same here; code that must tell them apart asks getenv itself,
// as ReadPassword does.
std::string Environment(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// A file with Windows line ends leaves "secret\r" after getline, which becomes "secret". Blanks
// are kept, as they may belong to the password.
void StripLineEnd(std::string* text) {
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
}

// Reads one line from the terminal with echo off, restoring the terminal afterwards.
bool PromptPassword(const std::string& user, std::string* password) {
    // /dev/tty is the controlling terminal even when standard input or output is redirected, so
    // the prompt does not mix with piped data. The open fails when there is no such terminal, and
    // ReadPassword then explains the other ways.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    const std::string prompt = "Password for " + user + ": ";
    if (write(tty, prompt.data(), prompt.size()) < 0) {
        close(tty);
        return false;
    }
    termios saved{};
    const bool have_terminal = tcgetattr(tty, &saved) == 0;
    if (have_terminal) {
        // The change is made on a copy so that saved can put the terminal back as it was.
        // TCSAFLUSH also discards keys typed before the prompt, which would otherwise become part
        // of the password.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string line;
    char c = 0;
    ssize_t got = 0;
    while ((got = read(tty, &c, 1)) == 1 && c != '\n') line.push_back(c);
    // Echo is restored before got is examined, so a failed read does not leave the terminal
    // silent.
    if (have_terminal) tcsetattr(tty, TCSAFLUSH, &saved);
    if (write(tty, "\n", 1) < 0) {
        // the newline only tidies the terminal
    }
    close(tty);
    if (got < 0) return false;
    StripLineEnd(&line);
    *password = line;
    return true;
}

}  // namespace

bool CommandLine::Parse(int argc, char** argv, int first, const std::vector<OptionRule>& rules,
                        std::string* error) {
    bool options_ended = false;
    for (int i = first; i < argc; ++i) {
        const std::string argument = argv[i];
        // An empty argument and a lone "-" are shorter than two characters and count as
        // positionals. "-5" does not: it is refused as an unknown option unless "--" came before
        // it.
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            positional_.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        if (argument == "-h") {
            values_["help"] = "";
            continue;
        }
        if (argument.compare(0, 2, "--") != 0) {
            *error = "unknown option " + argument;
            return false;
        }
        std::string name = argument.substr(2);
        std::string value;
        bool has_value = false;
        // The first '=' splits: --lib=/a=b gives lib and "/a=b". --lib= gives an empty value that
        // still counts as given.
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            has_value = true;
        }
        const OptionRule* rule = FindRule(rules, name);
        if (rule == nullptr) {
            *error = "unknown option --" + name;
            return false;
        }
        if (rule->takes_value && !has_value) {
            if (i + 1 >= argc) {
                *error = "option --" + name + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, so "--lib --help" makes "--help"
            // the path. The increment keeps it from being parsed again.
            value = argv[++i];
        } else if (!rule->takes_value && has_value) {
            *error = "option --" + name + " takes no value";
            return false;
        }
        // For a repeated option values_ keeps the last value, while all_values_ keeps them all in
        // order for Values.
        values_[name] = value;
        all_values_[name].push_back(value);
    }
    return true;
}

std::vector<std::string> CommandLine::Values(const std::string& name) const {
    const auto found = all_values_.find(name);
    return found != all_values_.end() ? found->second : std::vector<std::string>{};
}

// A variable that is set but empty still beats the fallback: an empty TCLOUD_DEVICE_TYPE yields
// "", not "1", and ParseNumber then refuses it.
std::string CommandLine::Value(const std::string& name, const char* env,
                               const std::string& fallback) const {
    const auto found = values_.find(name);
    if (found != values_.end()) return found->second;
    if (env != nullptr) {
        const char* value = getenv(env);
        if (value != nullptr) return value;
    }
    return fallback;
}

std::vector<OptionRule> ConnectionOptions() {
    // "password" is known only to refuse it with a hint.
    return {{"help", false},       {"lib", true},      {"rest-server", true},
            {"mqtt-server", true}, {"user", true},     {"password-file", true},
            {"device-type", true}, {"password", true}, {"unique-client-id", false}};
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    // strtoull would accept a sign and wrap "-1" round to a huge value.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8. Overflow shows in errno, which is why it is
    // cleared first, and trailing text as in "12x" shows in *end.
    const unsigned long long value = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

bool ParseEndpoint(const std::string& text, uint32_t default_port, Endpoint* out,
                   std::string* reason) {
    // Tested before the next check, which would also stop at the slashes but with a less helpful
    // message.
    if (text.find("://") != std::string::npos) {
        *reason = "give HOST[:PORT] without a scheme (config.ini's protocol chooses http)";
        return false;
    }
    if (text.find_first_of("/@?# \t") != std::string::npos) {
        *reason = "give HOST[:PORT] alone, without a path, user or blanks";
        return false;
    }
    Endpoint endpoint;
    std::string port_text;
    bool has_port = false;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            *reason = "an IPv6 address needs its closing bracket: [::1]:443";
            return false;
        }
        endpoint.host = text.substr(1, close - 1);
        // A zone (fe80::1%eth0) names an interface: any characters of a name after the '%'.
        const size_t zone = endpoint.host.find('%');
        // For fe80::1%eth0 zone is 7 and address is "fe80::1"; without a '%' zone is npos and
        // substr takes the whole host. The test below checks for a colon and the permitted
        // characters, not the full address syntax, and refuses an empty zone.
        const std::string address = endpoint.host.substr(0, zone);
        if (address.find(':') == std::string::npos ||
            address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
            (zone != std::string::npos && zone + 1 == endpoint.host.size())) {
            *reason = "not an IPv6 address between the brackets";
            return false;
        }
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                *reason = "only :PORT may follow the brackets";
                return false;
            }
            // In "[::1]:443" the bracket is at 4 and the colon at 5, so the port starts at 6.
            port_text = text.substr(close + 2);
            has_port = true;
        }
    } else {
        const size_t colon = text.find(':');
        // A second colon means a bare IPv6 address, where host and port could not be told apart.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            *reason = "put an IPv6 address in brackets: [::1]:443";
            return false;
        }
        endpoint.host = text.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = text.substr(colon + 1);
            has_port = true;
        }
        for (char c : endpoint.host) {
            if (!IsHostCharacter(c)) {
                *reason = "a host name has letters, digits, '-' and '.' only";
                return false;
            }
        }
    }
    if (endpoint.host.empty()) {
        *reason = "no host";
        return false;
    }
    uint64_t port = default_port;
    // has_port separates "host", which takes the default, from "host:", whose empty port is
    // refused.
    if (has_port && (!ParseNumber(port_text, 65535, &port) || port == 0)) {
        *reason = "the port is a number 1-65535";
        return false;
    }
    endpoint.port = static_cast<uint32_t>(port);
    endpoint.set = true;
    *out = endpoint;
    return true;
}

// Puts back the brackets that ParseEndpoint removed: host ::1 with port 443 gives "[::1]:443",
// which parses to the same endpoint.
std::string EndpointText(const Endpoint& endpoint) {
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

bool ReadConnectionSettings(const CommandLine& line, ConnectionSettings* settings,
                            std::string* error) {
    if (line.Has("password")) {
        *error =
            "--password is not taken: other users can read a command line. Put the password "
            "in a file only you can read (chmod 600) and give --password-file FILE, or set "
            "TCLOUD_PASSWORD";
        return false;
    }
    ConnectionSettings result;
    result.library = line.Value("lib", "TCLOUD_LIBRARY", "");

    const std::string rest = line.Value("rest-server", "TCLOUD_REST_SERVER", "");
    const std::string credentials = line.Value("mqtt-server", "TCLOUD_MQTT_SERVER", "");
    std::string reason;
    if (!rest.empty() && !ParseEndpoint(rest, TARN_DEFAULT_REST_PORT, &result.rest, &reason)) {
        *error = "bad REST server '" + rest + "': " + reason;
        return false;
    }
    if (!credentials.empty() &&
        !ParseEndpoint(credentials, TARN_DEFAULT_CREDENTIAL_PORT, &result.credentials, &reason)) {
        *error = "bad MQTT-credential server '" + credentials + "': " + reason;
        return false;
    }
    // The library takes all four settings at once: a server left out shares the other's host
    // at its own default port.
    if (result.rest.set && !result.credentials.set) {
        result.credentials = {true, result.rest.host, TARN_DEFAULT_CREDENTIAL_PORT};
    } else if (result.credentials.set && !result.rest.set) {
        result.rest = {true, result.credentials.host, TARN_DEFAULT_REST_PORT};
    }

    result.user = line.Value("user", "TCLOUD_USER", "");
    if (result.user.empty()) {
        *error = "no user name: give --user NAME or set TCLOUD_USER";
        return false;
    }
    result.password_file = line.Value("password-file", "TCLOUD_PASSWORD_FILE", "");

    // The fallback "1" passes through the same check as a typed value.
    const std::string type_text = line.Value("device-type", "TCLOUD_DEVICE_TYPE", "1");
    uint64_t device_type = 0;
    if (!ParseNumber(type_text, 0xFFFF, &device_type) || device_type == 0) {
        *error = "bad device type '" + type_text + "' (1-65535)";
        return false;
    }
    result.device_type = static_cast<uint32_t>(device_type);

    // The flag wins, and TCLOUD_CLIENT_ID is then not even read, so a bad value in it goes
    // unreported.
    const std::string client_id =
        line.Has("unique-client-id") ? "unique" : Environment("TCLOUD_CLIENT_ID");
    if (client_id != "unique" && client_id != "account" && !client_id.empty()) {
        *error = "bad TCLOUD_CLIENT_ID '" + client_id +
                 "' (unique: a client id of this run's own; account: the account's own)";
        return false;
    }
    result.unique_client_id = client_id == "unique";
    *settings = result;
    return true;
}

// Tries the password file, then TCLOUD_PASSWORD, then the terminal. The first source that is
// configured decides: if it fails or is empty, the call fails instead of moving on to the next.
bool ReadPassword(const ConnectionSettings& settings, std::string* password, std::string* error) {
    if (!settings.password_file.empty()) {
        std::ifstream file(settings.password_file);
        if (!file) {
            *error = "cannot read the password file " + settings.password_file;
            return false;
        }
        struct stat info {};
        // 077 covers the group and other permission bits: mode 0644 leaves 044 and warns, 0600
        // leaves 0. It is a warning only, and the file is still used.
        if (stat(settings.password_file.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
            fprintf(stderr, "tcloud: warning: %s can be read by other users (chmod 600 it)\n",
                    settings.password_file.c_str());
        }
        std::string line;
        std::getline(file, line);
        StripLineEnd(&line);
        if (line.empty()) {
            *error = "the password file " + settings.password_file +
                     " is empty: its first line is the password";
            return false;
        }
        *password = line;
        return true;
    }
    if (getenv("TCLOUD_PASSWORD") != nullptr) {
        *password = Environment("TCLOUD_PASSWORD");
        if (password->empty()) {
            *error = "TCLOUD_PASSWORD is set but empty";
            return false;
        }
        return true;
    }
    // False here means that the terminal could not be used, which leads to the last message; an
    // empty line typed at the prompt has its own.
    if (PromptPassword(settings.user, password)) {
        if (!password->empty()) return true;
        *error = "no password typed";
        return false;
    }
    *error =
        "no password: set TCLOUD_PASSWORD or TCLOUD_PASSWORD_FILE (or --password-file), "
        "or run tcloud from a terminal to be asked";
    return false;
}

}  // namespace tcloud

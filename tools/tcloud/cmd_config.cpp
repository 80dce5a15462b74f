// tcloud config: show or change config.ini beside the tcloud executable, the file the library
// reads its REST scheme ("protocol"), trusted CA file ("cafile") and the route of its transport
// diagnostics ("diagnostics") from.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "config_file.h"
#include "options.h"

namespace tcloud {
namespace {

// Checks the options of one command, applies them to an in-memory copy of config.ini, writes that
// copy back and prints the settings the file then holds. The fixed-choice options are checked
// before the file is opened, and the one later check, on the CA file, returns before the write, so
// a rejected option leaves the file as it was. An empty value passes every check, because it
// stands for removing the key. Without options the write is skipped and only the printing remains.
const char kConfigHelp[] =
    "usage: tcloud config [--protocol https|http] [--cafile FILE]\n"
    "                     [--diagnostics stdout|log|none] [--log traffic|session|errors]\n"
    "                     [--mqtt-client-id unique|account]\n"
    "\n"
    "Shows, or with options changes, config.ini beside the tcloud executable (or in\n"
    "TARNCLOUD_HOME). The library reads it from the folder of the program that loads it,\n"
    "section [TarnCloud]:\n"
    "  protocol     scheme of the REST requests: https (the default) or http (plain TCP);\n"
    "               the library refuses to connect with any other value\n"
    "  cafile       PEM file of the CA certificates that TLS trusts (default: the system's\n"
    "               bundle); tcloud stores it as an absolute path\n"
    "  diagnostics  where the library's transport diagnostics go: stdout (the library's\n"
    "               default), log (cloud.log) or none. tcloud sets log when the key is\n"
    "               absent, so that its own output stays clean\n"
    "  log          how much cloud.log keeps: traffic (every line, the default), session\n"
    "               (no line per message or package) or errors\n"
    "  mqtt_client_id  unique: every run gets an MQTT client id of its own (appuser:USER:\n"
    "               and 8 random hex digits), so that several programs of one account keep\n"
    "               a session each; account (the key removed): the account's own,\n"
    "               appuser:USER, which one program at a time holds (--unique-client-id\n"
    "               of dump and send: a client id of its own for one run)\n"
    "An empty value (--cafile=) removes the key. Other sections and keys are kept.\n"
    "\n"
    "Examples:\n"
    "  tcloud config\n"
    "  tcloud config --cafile ./ca.pem\n"
    "  tcloud config --protocol https --cafile= --diagnostics none\n"
    "  tcloud config --log session\n"
    "  tcloud config --mqtt-client-id unique\n";

}  // namespace

// Returns kExitUsage for arguments or values that the command does not take, and kExitFailure when
// the folder, the existing file, the CA file or the write is the trouble. Errors go to stderr and
// the settings to g_output, so a failed run prints no settings.
int RunConfig(int argc, char** argv, int first) {
    const CommandShape shape{"config",
                             kConfigHelp,
                             {{"protocol", true},
                              {"cafile", true},
                              {"diagnostics", true},
                              {"log", true},
                              {"mqtt-client-id", true}},
                             false};
    CommandLine line;
    int status = kExitOk;
    // On false the command ends here with whatever exit code StartCommand left in status.
    if (!StartCommand(shape, argc, argv, first, &line, &status)) return status;
    if (!line.positional().empty()) {
        fprintf(stderr, "tcloud config: takes no arguments (tcloud config --help)\n");
        return kExitUsage;
    }
    // The library takes https or http in any case; tcloud writes them in lower case.
    std::string scheme = line.Value("protocol", nullptr, "");
    // The cast to unsigned char matters: tolower is undefined for a negative char, which a
    // non-ASCII byte can be.
    for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Trims blanks at both ends: for " HTTP " begin is 1 and the last non-blank is at 4, so
    // substr(1, 4) gives "http". An empty or all-blank value gives npos, which must not reach
    // substr as a start position.
    const size_t begin = scheme.find_first_not_of(" \t");
    scheme = begin == std::string::npos
                 ? ""
                 : scheme.substr(begin, scheme.find_last_not_of(" \t") - begin + 1);
    // Emptiness is tested on the value as typed, not on the trimmed one. So --protocol= passes and
    // removes the key, while a value of blanks alone, which also trims to nothing, is refused.
    if (line.Has("protocol") && scheme != "https" && scheme != "http" &&
        !line.Value("protocol", nullptr, "").empty()) {
        fprintf(stderr,
                "tcloud config: --protocol takes https or http, not '%s' (the library refuses to "
                "connect with any other)\n",
                line.Value("protocol", nullptr, "").c_str());
        return kExitUsage;
    }
    const std::string diagnostics = line.Value("diagnostics", nullptr, "");
    // Compared exactly, unlike the protocol: "LOG" or " log" is refused here. The same holds for
    // --log and --mqtt-client-id below.
    if (line.Has("diagnostics") && diagnostics != "stdout" && diagnostics != "log" &&
        diagnostics != "none" && !diagnostics.empty()) {
        fprintf(stderr,
                "tcloud config: --diagnostics takes stdout, log or none, not '%s' (tcloud config "
                "--help)\n",
                diagnostics.c_str());
        return kExitUsage;
    }
    const std::string detail = line.Value("log", nullptr, "");
    if (line.Has("log") && detail != "traffic" && detail != "session" && detail != "errors" &&
        !detail.empty()) {
        fprintf(stderr,
                "tcloud config: --log takes traffic, session or errors, not '%s' (tcloud config "
                "--help)\n",
                detail.c_str());
        return kExitUsage;
    }
    // The account's own id is the library's default: no key.
    std::string client_id = line.Value("mqtt-client-id", nullptr, "");
    if (line.Has("mqtt-client-id") && client_id != "unique" && client_id != "account" &&
        !client_id.empty()) {
        fprintf(stderr,
                "tcloud config: --mqtt-client-id takes unique or account, not '%s' (tcloud "
                "config --help)\n",
                client_id.c_str());
        return kExitUsage;
    }
    // From here "account" and an empty value are the same, so "account" itself is never written to
    // the file.
    if (client_id == "account") client_id.clear();
    const std::string folder = FilesFolder();
    if (folder.empty()) {
        fprintf(stderr, "tcloud config: cannot find the folder of the tcloud executable\n");
        return kExitFailure;
    }
    // The name is appended without a separator, so folder has to end with one.
    const std::string path = folder + "config.ini";
    // Taken before the read and held until the function returns, so that reading, changing,
    // writing and reading again all happen under one lock.
    ConfigLock lock(folder);  // a tcloud that connects may hold a key there for its run alone
    IniFile file = ReadIni(path);
    if (!file.fault.empty()) {
        // As cloud.log says it: nothing is shown from it, and nothing is written over it.
        fprintf(stderr, "tcloud config: %s %s: it is not read, the defaults apply\n", path.c_str(),
                file.fault.c_str());
        return kExitFailure;
    }

    if (line.Has("protocol") || line.Has("cafile") || line.Has("diagnostics") || line.Has("log") ||
        line.Has("mqtt-client-id")) {
        // Has, not the value, decides whether a key is touched: an option left out also reads as
        // "", and assigning that would drop a key nobody named.
        if (line.Has("protocol")) AssignKey(&file, "protocol", scheme);
        if (line.Has("cafile")) {
            std::string cafile = line.Value("cafile", nullptr, "");
            if (!cafile.empty()) {
                char resolved[PATH_MAX];
                // realpath resolves a relative path against the current directory and fails when
                // the file does not exist. The stored path must be absolute because the program
                // that later loads the library may run in another directory. Failing here also
                // discards a protocol already assigned in memory, since nothing has been written
                // yet.
                if (realpath(cafile.c_str(), resolved) == nullptr) {
                    fprintf(stderr, "tcloud config: no such CA file: %s\n", cafile.c_str());
                    return kExitFailure;
                }
                cafile = resolved;
            }
            AssignKey(&file, "cafile", cafile);
        }
        if (line.Has("diagnostics")) AssignKey(&file, "diagnostics", diagnostics);
        if (line.Has("log")) AssignKey(&file, "log", detail);
        if (line.Has("mqtt-client-id")) AssignKey(&file, "mqtt_client_id", client_id);
        if (!WriteIni(path, file)) {
            fprintf(stderr, "tcloud config: cannot write %s\n", path.c_str());
            return kExitFailure;
        }
        // Read again so that the lines below show what is on disk, and so that exists is right for
        // a file just created.
        file = ReadIni(path);
    }

    std::string protocol;
    std::string cafile;
    std::string route;
    std::string kept;
    // An empty protocol still counts as present and is shown as refused, whereas an empty value of
    // the other keys is shown as not set.
    const bool has_protocol = LookupKey(file, "protocol", &protocol);
    const bool has_cafile = LookupKey(file, "cafile", &cafile);
    const bool has_route = LookupKey(file, "diagnostics", &route) && !route.empty();
    const bool has_kept = LookupKey(file, "log", &kept) && !kept.empty();
    std::string unique;
    const bool has_unique = LookupKey(file, "mqtt_client_id", &unique) && !unique.empty();
    fprintf(g_output, "%s%s\n", path.c_str(), file.exists ? "" : " (absent: the defaults apply)");
    std::string shown = "https (default)";
    if (has_protocol) {
        // Only this copy is lowered for the comparison; a file that says "HTTPS" is accepted and
        // shown as written.
        std::string written = protocol;
        for (char& c : written) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        shown = written == "https" || written == "http"
                    ? protocol
                    : "'" + protocol +
                          "' (refused: the library connects only with https or http; "
                          "tcloud config --protocol https)";
    }
    fprintf(g_output, "  protocol    = %s\n", shown.c_str());
    fprintf(g_output, "  cafile      = %s\n",
            has_cafile && !cafile.empty() ? cafile.c_str() : "(not set: the system's CA bundle)");
    fprintf(g_output, "  diagnostics = %s\n",
            has_route ? route.c_str() : "(not set: tcloud sets log when it connects)");
    fprintf(g_output, "  log         = %s\n", has_kept ? kept.c_str() : "traffic (default)");
    // Case is ignored here, so a hand-written "Unique" counts as unique although the option itself
    // takes only lower case. The string built in the last branch lives until fprintf returns,
    // which keeps its c_str valid for the call.
    fprintf(g_output, "  mqtt_client_id = %s\n",
            !has_unique ? "account (default: appuser:USER, one program at a time)"
            : strcasecmp(unique.c_str(), "unique") == 0
                ? "unique (appuser:USER: and 8 random hex digits, new in every run)"
                : ("'" + unique + "' (not unique: the library uses the account's own)").c_str());
    fprintf(g_output, "  cloud.log: %scloud.log\n", folder.c_str());
    return kExitOk;
}

}  // namespace tcloud

// tcloud: a command-line host for TarnCloud. It loads libTarnCloud.so like any host
// application and lists devices, dumps their traffic and sends frames from a shell.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "library.h"
#include "options.h"
#include "tarncloud.h"

namespace tcloud {

// Help and version text go through this stream while error messages go to stderr, so redirected
// output stays free of them.
FILE* g_output = stdout;

// The options every connecting subcommand shares, for the help texts.
const char kConnectionHelp[] =
    "Connection options (each also from the environment):\n"
    "  --user NAME            account name                          TCLOUD_USER\n"
    "  --password-file FILE   first line is the password            TCLOUD_PASSWORD_FILE\n"
    "                         (without one: TCLOUD_PASSWORD, else a prompt on the terminal;\n"
    "                         never on the command line)\n"
    "  --rest-server H[:P]    REST service (default port 443)       TCLOUD_REST_SERVER\n"
    "  --mqtt-server H[:P]    MQTT-credential endpoint (port 8143)  TCLOUD_MQTT_SERVER\n"
    "                         H is a name, an IPv4 address or [an IPv6 address]; no scheme:\n"
    "                         config.ini's protocol chooses it. The broker itself is named\n"
    "                         by the endpoint's reply; when only one server is given the\n"
    "                         other uses the same host at its default port; with neither\n"
    "                         the built-in service at " TARN_DEFAULT_SERVICE_HOST
    " is used\n"
    "  --lib PATH             the library to load                   TCLOUD_LIBRARY\n"
    "                         (default: libTarnCloud.so beside tcloud, then ../lib, the\n"
    "                         build's, the system's)\n"
    "  --device-type N        the host's device type number, 1-65535 (default 1)\n"
    "                                                               TCLOUD_DEVICE_TYPE\n"
    "  --unique-client-id     an MQTT client id of this run's own (appuser:USER: and 8\n"
    "                         random hex digits), so that another program of the account\n"
    "                         keeps its session too; without it the account's own,\n"
    "                         appuser:USER, which one program at a time holds\n"
    "                                                TCLOUD_CLIENT_ID=unique (or account)\n"
    "The REST scheme, the trusted CA file and the route of the library's transport\n"
    "diagnostics come from config.ini beside tcloud (tcloud config); the library logs to\n"
    "cloud.log there.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 nothing usable answered the login, 3 login refused,\n"
    "4 MQTT credentials or broker failed, 5 the account has no devices, 7 a dump's session\n"
    "was lost and not back, or another program took a dump's or send's session over,\n"
    "64 usage error.\n";

// The shared opening of a subcommand. True means line is parsed and the command goes on; false
// means the command is over and *status holds its exit status: kExitOk after help, kExitUsage
// after a parse error. On true *status is not written, so a caller must not rely on it then.
bool StartCommand(const CommandShape& shape, int argc, char** argv, int first, CommandLine* line,
                  int* status) {
    // A command that does not connect still needs a rule for help: Parse takes -h without one, but
    // looks --help up like other long options.
    std::vector<OptionRule> rules =
        shape.connects ? ConnectionOptions() : std::vector<OptionRule>{{"help", false}};
    // FindRule returns the first match, so a shared rule wins over one of the same name in
    // shape.options.
    rules.insert(rules.end(), shape.options.begin(), shape.options.end());
    std::string error;
    // The whole command line is parsed before help is looked at, so an unknown option next to
    // --help is still a usage error.
    if (!line->Parse(argc, argv, first, rules, &error)) {
        fprintf(stderr, "tcloud %s: %s (tcloud %s --help)\n", shape.name, error.c_str(),
                shape.name);
        *status = kExitUsage;
        return false;
    }
    if (line->Has("help")) {
        // The format is three strings: the command's own help, a blank line and the connection
        // options. The last two are empty for a command that does not connect.
        fprintf(g_output, "%s%s%s", shape.help, shape.connects ? "\n" : "",
                shape.connects ? kConnectionHelp : "");
        *status = kExitOk;
        return false;
    }
    return true;
}

}  // namespace tcloud

namespace {

const char kUsage[] =
    "usage: tcloud COMMAND [ARGS] [options]\n"
    "\n"
    "A command-line host for the TarnCloud device library: reach remote CAN/CAN FD gateways\n"
    "through the cloud and read or write their traffic in the candump/cansend text forms.\n"
    "\n"
    "Commands:\n"
    "  devices                      list the account's devices and their channels\n"
    "  dump INDEX [CHANNELS]        print received frames and error frames as a candump log\n"
    "  send INDEX CHANNEL FRAME...  transmit frames such as 123#DEADBEEF or 123##1AABB\n"
    "  serve                        the gateways as the buses of a socketcand server\n"
    "  config                       show or set config.ini (protocol, cafile, diagnostics)\n"
    "  help [COMMAND]               this text, or a command's own help\n"
    "  --version [--lib PATH]       the header's version and the loaded library's\n"
    "\n"
    "Example:\n"
    "  export TCLOUD_USER=alice TCLOUD_REST_SERVER=cloud.example:443\n"
    "  tcloud devices\n"
    "  tcloud dump 0 --seconds 5\n"
    "  tcloud send 0 1 123#DEADBEEF\n"
    "\n"
    "'tcloud COMMAND --help' describes each command and the connection options.\n";

// first is the index in argv where the command's own arguments begin; passing it on keeps the
// program and command names out of the parsing. The result becomes the exit status of the process.
int Dispatch(const std::string& command, int argc, char** argv, int first) {
    if (command == "devices") return tcloud::RunDevices(argc, argv, first);
    if (command == "dump") return tcloud::RunDump(argc, argv, first);
    if (command == "send") return tcloud::RunSend(argc, argv, first);
    if (command == "config") return tcloud::RunConfig(argc, argv, first);
    if (command == "serve") return tcloud::RunServe(argc, argv, first);
    fprintf(stderr, "tcloud: unknown command '%s' (tcloud --help lists them)\n", command.c_str());
    return tcloud::kExitUsage;
}

// tcloud --version [--lib PATH]: the header's version and the loaded library's own.
int PrintVersion(int argc, char** argv) {
    tcloud::CommandLine line;
    std::string error;
    // Parsing starts at 2, behind the program name and --version, and lib is the one rule, so
    // other options are refused. When parsing succeeds but a positional argument is left over,
    // error is still empty, and that is how the message below picks its text.
    if (!line.Parse(argc, argv, 2, {{"lib", true}}, &error) || !line.positional().empty()) {
        fprintf(stderr, "tcloud: %s\nusage: tcloud --version [--lib PATH]\n",
                error.empty() ? "--version takes no arguments" : error.c_str());
        return tcloud::kExitUsage;
    }
    // This comes before the load, so the header's version is shown even when no library can be
    // found.
    fprintf(tcloud::g_output, "tcloud, built against the TarnCloud %s header\n",
            TARN_LIBRARY_VERSION);
    // The destructor unloads the library when this function returns, so its table may be called
    // only until then.
    tcloud::LoadedLibrary library;
    // An empty fallback makes LoadTarnCloud go through the default paths when neither --lib nor
    // TCLOUD_LIBRARY gives a value.
    if (!tcloud::LoadTarnCloud(line.Value("lib", "TCLOUD_LIBRARY", ""), &library, &error)) {
        fprintf(stderr, "tcloud: %s\n", error.c_str());
        return tcloud::kExitFailure;
    }
    uint32_t version = 0;
    // A result other than 1 is reported as a library without a version, which still counts as
    // success: the file did load and its path is known.
    if (library.api().GetReference(0, 0, 0, TARN_REF_LIBRARY_VERSION, &version) != 1) {
        fprintf(tcloud::g_output, "library %s: reports no version (older than the reference)\n",
                library.path().c_str());
        return tcloud::kExitOk;
    }
    fprintf(tcloud::g_output, "library %s: V%u.%u.%u.%u\n", library.path().c_str(),
            TARN_VERSION_MAJOR(version), TARN_VERSION_MINOR(version), TARN_VERSION_PATCH(version),
            TARN_VERSION_BUILD(version));
    return tcloud::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        // Running without a command is an error, so the text goes to stderr with the usage status;
        // asked for by --help or help, the same text goes to g_output with kExitOk.
        fputs(kUsage, stderr);
        return tcloud::kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        fputs(kUsage, tcloud::g_output);
        return tcloud::kExitOk;
    }
    if (command == "--version") return PrintVersion(argc, argv);
    if (command == "help") {
        if (argc < 3) {
            fputs(kUsage, tcloud::g_output);
            return tcloud::kExitOk;
        }
        // argv elements are char*, to which a string literal does not convert, so the option sits
        // in a local array. It outlives the Dispatch call below.
        char help_option[] = "--help";
        // Rewrites "tcloud help dump" as "tcloud dump --help": three arguments, with the command's
        // own starting at index 2 and a closing null as in a real argv. Further words after the
        // command name are dropped, and an unknown name gets Dispatch's usual message and status.
        char* help_argv[] = {argv[0], argv[2], help_option, nullptr};
        return Dispatch(argv[2], 3, help_argv, 2);
    }
    return Dispatch(command, argc, argv, 2);
}

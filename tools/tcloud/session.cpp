/*
 * Carries a tcloud command through its time with the cloud library: settings, login, device,
 * close. Session needs ReadSettings first, as Connect uses the user, the endpoints and the library
 * path from it; only after Connect succeeds do FindDevice and OpenDevice have an account to work
 * on, and Close undoes what was opened. A failed connect is turned into a message with advice and
 * an exit code. SessionWatch is polled afterwards and prints the changes of the session's state,
 * while the signal handlers installed by Connect only raise a shared stop flag.
 */
#include "session.h"

#include <signal.h>
#include <strings.h>

#include <cstdio>
#include <utility>

#include "config_file.h"

namespace tcloud {

// Raised by the signal handler and polled by the loops that must end. Nothing here lowers it
// again, so a stop request lasts for the rest of the process.
std::atomic<bool> g_stop_requested{false};

namespace {

// Does nothing but store: a handler may interrupt code that holds a lock or is inside stdio, so
// printing or cleaning up here could deadlock. The loops that see the flag do that work.
void OnStopSignal(int) { g_stop_requested.store(true); }

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // The reset is per signal: after a Ctrl-C, a first SIGTERM still only sets the flag.
    // SA_RESTART is left out, so a blocking system call that a signal interrupts can return with
    // EINTR and let its loop look at the flag.
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the process at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed pipe (tcloud dump | head) ends the dump through a failed write instead.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

SessionWatch::SessionWatch(const tarncloud::ExportTable& api, const char* command, std::string user)
    : api_(api), command_(command), user_(std::move(user)) {}

// Returns whether frames can be sent now. lost_ and missing_ remember what was last reported, so a
// state that lasts over many polls is printed once. Example: up, lost, then back with
// subscriptions missing prints the lost line in one poll, and in a later one both the back line
// and the refused-subscriptions line.
bool SessionWatch::Poll() {
    if (!watched_) return true;
    if (taken_over_) return false;
    uint32_t state = TARN_SESSION_UP;
    // A return of 0 means that the library does not know this reference. Watching then ends for
    // good and the session counts as up, so a command still works with such a library, without the
    // notices.
    if (api_.GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &state) == 0) {
        watched_ = false;  // a library from before the view
        return true;
    }
    // Tested before the lost case, because this state is not an up state either and would
    // otherwise be announced as a loss that the library repairs by itself. It is final: later
    // polls return false without asking the library or printing again.
    if (state == TARN_SESSION_TAKEN_OVER) {
        taken_over_ = true;
        fprintf(stderr,
                "tcloud %s: session taken over by another program on account %s (it connected "
                "with the\n  same MQTT client id, and the library does not take the session "
                "back). Give this program\n  a client id of its own, --unique-client-id (for "
                "every run: tcloud config --mqtt-client-id\n  unique), so that both keep a "
                "session, or stop the other program. Details: %scloud.log\n",
                command_, user_.c_str(), FilesFolder().c_str());
        return false;
    }
    // Missing subscriptions only stop some incoming frames; sending still works, so this state
    // counts as up.
    const bool up = state == TARN_SESSION_UP || state == TARN_SESSION_SUBSCRIPTIONS_MISSING;
    if (!up && !lost_) {
        lost_ = true;
        missing_ = false;  // a reconnection asks for every subscription again
        lost_since_ = std::chrono::steady_clock::now();
        fprintf(stderr,
                "tcloud %s: session lost: the connection to the cloud dropped; the library "
                "reconnects by itself\n",
                command_);
    } else if (up && lost_) {
        // The duration has to be read before lost_ is cleared, since LostSeconds gives 0 once the
        // session is not lost.
        fprintf(stderr, "tcloud %s: session back after %.1f s\n", command_, LostSeconds());
        lost_ = false;
    }
    // A separate if, not a branch of the one above, so that one poll can report both the return of
    // the session and the subscriptions it came back without.
    if (state == TARN_SESSION_SUBSCRIPTIONS_MISSING && !missing_) {
        missing_ = true;
        fprintf(stderr,
                "tcloud %s: the broker refused some of the device's subscriptions: their frames "
                "do not arrive\n  until the library has them again (it asks by itself; "
                "cloud.log names each)\n",
                command_);
    } else if (state == TARN_SESSION_UP && missing_) {
        // The condition asks for the plain up state, not for up, which is also true while
        // subscriptions are missing.
        missing_ = false;
        fprintf(stderr, "tcloud %s: every subscription is back\n", command_);
    }
    return up;
}

// Seconds since the poll that noticed the loss, not since the connection dropped, so the figure
// can be short by up to one polling interval. The steady clock keeps it right when the system time
// is changed.
double SessionWatch::LostSeconds() const {
    if (!lost_) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_since_).count();
}

Session::~Session() { Close(); }

// Words for an endpoint in an error message. One that the user did not set is named as built-in,
// with its host and port, so the reader can tell a default from a setting of their own.
std::string Session::ServerText(const Endpoint& endpoint, const char* what, uint32_t default_port) {
    if (!endpoint.set) {
        return std::string("the built-in ") + what + " " + TARN_DEFAULT_SERVICE_HOST + ":" +
               std::to_string(default_port);
    }
    return std::string(what) + " " + EndpointText(endpoint);
}

namespace {

// What a broker's CONNACK return code says.
const char* ConnackMeaning(uint32_t code) {
    // The return codes of MQTT 3.1.1; a number outside 1 to 5 still gives a readable word.
    switch (code) {
        case 1:
            return "unacceptable protocol version";
        case 2:
            return "client identifier rejected";
        case 3:
            return "server unavailable";
        case 4:
            return "bad user name or password";
        case 5:
            return "not authorized";
        default:
            return "refused";
    }
}

// The CA file config.ini names, or the system's bundle.
std::string TrustedCaText() {
    std::string cafile;
    // An empty cafile counts as none.
    if (LookupKey(ReadIni(FilesFolder() + "config.ini"), "cafile", &cafile) && !cafile.empty()) {
        return cafile;
    }
    return "the system's CA bundle";
}

}  // namespace

// Turns the library's packed cause into a sentence with advice. The cause holds a place (which
// server), a reason (which case below) and a number whose meaning depends on the reason. The text
// continues the caller's line, so it starts in lower case, and its further lines are indented by
// two spaces.
std::string Session::CauseText(uint32_t cause) const {
    const uint32_t place = TARN_CAUSE_PLACE(cause);
    const bool at_rest = place == TARN_CAUSE_AT_REST;
    const bool at_broker = place == TARN_CAUSE_AT_BROKER;
    // A place that is neither the REST service nor the broker is described as the credential
    // endpoint.
    const std::string server =
        at_rest     ? ServerText(settings_.rest, "REST service", TARN_DEFAULT_REST_PORT)
        : at_broker ? std::string("the MQTT broker that the credential endpoint named")
                    : ServerText(settings_.credentials, "MQTT-credential endpoint",
                                 TARN_DEFAULT_CREDENTIAL_PORT);
    // Where the address came from, and so what to check.
    const std::string address =
        at_broker
            ? std::string("the address in cloud.log (the credential reply gives it)")
            : std::string("the address (") + (at_rest ? "--rest-server" : "--mqtt-server") + ")";
    // Used by two reasons only: the HTTP status for TARN_CAUSE_HTTP_STATUS, the CONNACK code for
    // TARN_CAUSE_BROKER_REFUSED.
    const uint32_t number = TARN_CAUSE_NUMBER(cause);
    switch (TARN_CAUSE_REASON(cause)) {
        case TARN_CAUSE_NOT_RESOLVED:
            return "the host name of " + server + " does not resolve.\n  Check " + address + ".";
        case TARN_CAUSE_REFUSED:
            return server + " refused the connection: nothing listens at that port.\n  Check " +
                   address + " and that the service runs there.";
        case TARN_CAUSE_TIMED_OUT:
            return server + " did not answer in time (the connection within 3 s, the TLS " +
                   "handshake within 10 s).\n  Check " + address +
                   " and that nothing on the way drops the connection.";
        case TARN_CAUSE_UNREACHABLE:
            return server + " cannot be reached from here (no route to the host).\n  Check " +
                   address + ".";
        case TARN_CAUSE_CA_FILE:
            return "the trusted CA certificates could not be loaded from " + TrustedCaText() +
                   ", so " + server + " was not contacted:\n  a problem on this machine. Point " +
                   "\"cafile\" in " + FilesFolder() + "config.ini at a PEM file\n  of the CA " +
                   "(tcloud config --cafile FILE).";
        case TARN_CAUSE_TLS_HANDSHAKE:
            return "the TLS handshake with " + server + " failed: it does not speak TLS there, " +
                   "or only a TLS\n  this library refuses (before 1.2, or without forward " +
                   "secrecy; cloud.log gives the reason).\n" +
                   (at_rest ? "  Check the port; a service that speaks plain HTTP needs "
                              "protocol=http (tcloud config --protocol http)."
                            : "  Check " + address + "; it is reached over TLS.");
        case TARN_CAUSE_CERTIFICATE:
            return "the certificate of " + server + " did not verify against " + TrustedCaText() +
                   " (cloud.log\n  gives the reason). Set \"cafile\" in " + FilesFolder() +
                   "config.ini to the CA that signed it\n  (tcloud config --cafile FILE); the " +
                   "host name must be one the certificate names.";
        case TARN_CAUSE_NO_REPLY:
            return server + " took the connection but sent no whole reply.\n  Check " + address +
                   " and that the service runs there.";
        case TARN_CAUSE_HTTP_STATUS:
            return server + " answered with HTTP status " + std::to_string(number) +
                   ", which is not the service's answer:\n  is that the service's address and " +
                   "port? Check " + address + ".";
        case TARN_CAUSE_BAD_REPLY:
            return "the reply of " + server + " is not the service's (not JSON, or without what " +
                   "it must hold):\n  is that the service's address and port? Check " + address +
                   ".";
        case TARN_CAUSE_LOGIN_REFUSED:
            return server + " refused the login of '" + settings_.user +
                   "': check the user name and the password.";
        case TARN_CAUSE_BROKER_REFUSED: {
            std::string text = server + " refused the MQTT session (CONNACK " +
                               std::to_string(number) + ": " + ConnackMeaning(number) + ").";
            std::string client_id;
            // Both sources are needed: the key that --unique-client-id puts into config.ini is
            // there for the library's first read only and is gone by now, while a lasting
            // mqtt_client_id=unique is found in the file, in upper or lower case.
            const bool unique =
                settings_.unique_client_id ||
                (LookupKey(ReadIni(FilesFolder() + "config.ini"), "mqtt_client_id", &client_id) &&
                 strcasecmp(client_id.c_str(), "unique") == 0);
            // Only codes 2 (identifier rejected) and 5 (not authorized) can point to the client
            // id. Code 4, a bad user name or password, gets no such hint even with a unique id.
            if (unique && (number == 2 || number == 5)) {
                // A broker may let an account in under its own client id alone.
                text +=
                    "\n  The client id was one of this run's own (--unique-client-id or "
                    "mqtt_client_id=unique):\n  this service may take only the account's "
                    "own. Try without it.";
            }
            return text;
        }
        case TARN_CAUSE_NO_DEVICES:
            return "logged in as '" + settings_.user + "', but the account has no devices.";
        case TARN_CAUSE_LOCAL:
            return "the library stopped before it contacted " + server + ": the [ERR] line in\n" +
                   "  cloud.log says why (a protocol in " + FilesFolder() + "config.ini other " +
                   "than https or http,\n  say: tcloud config --protocol https).";
        default:
            // Prints the whole packed value, as its parts mean nothing to this code.
            return "the library failed inside (its cause " + std::to_string(cause) + ").";
    }
}

// Fills settings_, which the other methods read; on false the reason is already printed.
bool Session::ReadSettings(const CommandLine& line) {
    std::string error;
    if (!ReadConnectionSettings(line, &settings_, &error)) {
        fprintf(stderr, "tcloud %s: %s\n", command_, error.c_str());
        return false;
    }
    return true;
}

// Returns the command's exit code, kExitOk on success, with any failure already printed. Each
// stage returns at its first failure, and Close later releases only what was reached.
int Session::Connect() {
    InstallStopHandlers();
    std::string error;
    {
        // The library reads config.ini once, at its first call: what it must read goes in
        // first, and what this run alone wants comes out again after that call.
        ConfigLock lock(FilesFolder());
        // Its transport diagnostics must not reach tcloud's own output.
        if (!RouteLibraryDiagnostics(&error)) {
            // A warning only: the connection works without the redirection, but the library's
            // lines may mix with the command's output.
            fprintf(stderr,
                    "tcloud: %s: the library's transport diagnostics go to standard output\n",
                    error.c_str());
        }
        // Declared after the lock and so destroyed before it: the temporary key leaves config.ini
        // while the lock is still held, and no other holder of the lock sees it.
        KeyForOneRead client_id;
        // Ends the run instead of going on, because a connection under the shared client id could
        // take over the session of another program, which the option is meant to prevent.
        if (settings_.unique_client_id && !client_id.Set("mqtt_client_id", "unique", &error)) {
            fprintf(stderr, "tcloud %s: %s, where the library reads it: no client id of its own\n",
                    command_, error.c_str());
            return kExitFailure;
        }
        if (!LoadTarnCloud(settings_.library, &library_, &error)) {
            fprintf(stderr, "tcloud: %s\n", error.c_str());
            return kExitFailure;
        }
        uint32_t version = 0;
        // Called for its side effect: as the library's first call it makes it read config.ini
        // while the temporary key is there. The version itself is not used. Without this line the
        // first call would come after the block, when the key is gone.
        library_.api().GetReference(0, 0, 0, TARN_REF_LIBRARY_VERSION, &version);
    }

    std::string password;
    // Done after the block, so the configuration lock is not held while the password is obtained.
    if (!ReadPassword(settings_, &password, &error)) {
        fprintf(stderr, "tcloud: %s\n", error.c_str());
        return kExitUsage;
    }

    const tarncloud::ExportTable& tarn = library_.api();
    // Must come before ConnectServer, which contacts these servers; without it the library stays
    // with its built-in ones.
    if (settings_.rest.set) {
        tarn.SetServerInfo(settings_.rest.host.c_str(), settings_.rest.port,
                           settings_.credentials.host.c_str(), settings_.credentials.port);
    }
    const int32_t result = tarn.ConnectServer(settings_.user.c_str(), password.c_str());
    password.assign(password.size(), '\0');
    if (result == TARN_CONNECT_OK) {
        // Set on success alone, so Close disconnects only a session that was established.
        connected_ = true;
        return kExitOk;
    }
    const std::string log = FilesFolder() + "cloud.log";
    uint32_t cause = TARN_CAUSE_NONE;
    if (tarn.GetReference(0, 0, 0, TARN_REF_CONNECT_CAUSE, &cause) == 1 &&
        cause != TARN_CAUSE_NONE) {
        fprintf(stderr, "tcloud: connect failed (%d): %s%s\n  Details: %s\n",
                static_cast<int>(result),
                result == TARN_CONNECT_MQTT_FAILED ? "logged in, but " : "",
                CauseText(cause).c_str(), log.c_str());
    } else {
        // A library from before the cause reference: the result alone.
        fprintf(stderr, "tcloud: connect failed with result %d. Details: %s\n",
                static_cast<int>(result), log.c_str());
    }
    // Scripts tell the kinds of failure apart by these exit codes, whichever message was printed
    // above.
    switch (result) {
        case TARN_CONNECT_LOGIN_FAILED:
            return kExitNothingAnswered;
        case TARN_CONNECT_LOGIN_REFUSED:
            return kExitLoginRefused;
        case TARN_CONNECT_MQTT_FAILED:
            return kExitMqttFailed;
        case TARN_CONNECT_NO_DEVICES:
            return kExitNoDevices;
        default:
            return kExitOtherConnectResult;
    }
}

// Searches by the entry's own index field, which need not equal its position in the array. The
// pointer leads into the library's user data, so the caller must not free it; null means not
// found, with the message already printed.
const DeviceEntry* Session::FindDevice(uint32_t device_index) const {
    const UserData* user = library_.api().GetUserData(0);
    // The count comes from the library's data and is capped at the array's size, so the loop
    // cannot run past devices.
    const uint32_t count =
        user->device_count > TARN_MAX_DEVICES ? TARN_MAX_DEVICES : user->device_count;
    for (uint32_t i = 0; i < count; ++i) {
        if (user->devices[i].index == device_index) return &user->devices[i];
    }
    fprintf(stderr, "tcloud: the account has no device %u (it has %u; tcloud devices lists them)\n",
            device_index, count);
    return nullptr;
}

bool Session::HasChannel(const DeviceEntry& entry, unsigned channel, const char* command) {
    const unsigned count =
        entry.can_count > TARN_MAX_CHANNELS ? TARN_MAX_CHANNELS : entry.can_count;
    // A count of 0 says nothing about the channels, so any channel is let through. With 2
    // channels, 0 and 1 pass, and channel 2 gets the message "has 2 channels (0-1)"; with one
    // channel the range reads "(0)".
    if (count == 0 || channel < count) return true;
    fprintf(stderr, "tcloud %s: device %u has %u channel%s (0%s): there is no channel %u\n",
            command, entry.index, count, count == 1 ? "" : "s",
            count == 1 ? "" : ("-" + std::to_string(count - 1)).c_str(), channel);
    return false;
}

// Returns the handle, or 0 after printing the failure. The session remembers one handle, the one
// that Close gives back.
uint32_t Session::OpenDevice(uint32_t device_index) {
    const uint32_t handle = library_.api().OpenDevice(settings_.device_type, device_index, 0);
    if (handle == 0) {
        fprintf(stderr, "tcloud: cannot open device %u (see %scloud.log)\n", device_index,
                FilesFolder().c_str());
        return 0;
    }
    device_handle_ = handle;
    return handle;
}

void Session::Close() {
    // An empty path means that no library was loaded, as when Connect failed early or never ran,
    // so there is no function table to call.
    if (library_.path().empty()) return;
    if (device_handle_ != 0) {
        // The device goes before the connection it was opened over. Clearing the handle, and
        // connected_ below, lets Close run again, as it does from the destructor after an explicit
        // call, without releasing anything twice.
        library_.api().CloseDevice(device_handle_);
        device_handle_ = 0;
    }
    if (connected_) {
        library_.api().DisconnectServer();
        connected_ = false;
    }
}

}  // namespace tcloud

#include "session.h"

#include <signal.h>

#include <cstdio>

namespace tcloud {

std::atomic<bool> g_stop_requested{false};

namespace {

void OnStopSignal(int) { g_stop_requested.store(true); }

}  // namespace

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the process at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed pipe (tcloud dump | head) ends the dump through a failed write instead.
    signal(SIGPIPE, SIG_IGN);
}

SessionWatch::SessionWatch(const TarnCloudApi& api, const char* command)
    : api_(api), command_(command) {}

bool SessionWatch::Poll() {
    if (!watched_) return true;
    uint32_t state = TARN_SESSION_UP;
    if (api_.GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &state) == 0) {
        watched_ = false;  // a library from before the view
        return true;
    }
    const bool up = state == TARN_SESSION_UP;
    if (!up && !lost_) {
        lost_ = true;
        lost_since_ = std::chrono::steady_clock::now();
        fprintf(stderr,
                "tcloud %s: session lost: the connection to the cloud dropped; the library "
                "reconnects by itself\n",
                command_);
    } else if (up && lost_) {
        fprintf(stderr, "tcloud %s: session back after %.1f s\n", command_, LostSeconds());
        lost_ = false;
    }
    return up;
}

double SessionWatch::LostSeconds() const {
    if (!lost_) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_since_).count();
}

Session::~Session() { Close(); }

std::string Session::ServerText(const Endpoint& endpoint, const char* what, uint32_t default_port) {
    if (!endpoint.set) {
        return std::string("the built-in ") + what + " " + TARN_DEFAULT_SERVICE_HOST + ":" +
               std::to_string(default_port);
    }
    return std::string(what) + " " + EndpointText(endpoint);
}

int Session::Connect() {
    std::string error;
    if (!LoadTarnCloud(settings_.library, &library_, &error)) {
        fprintf(stderr, "tcloud: %s\n", error.c_str());
        return kExitFailure;
    }

    std::string password;
    if (!ReadPassword(settings_, &password, &error)) {
        fprintf(stderr, "tcloud: %s\n", error.c_str());
        return kExitUsage;
    }

    const TarnCloudApi& tarn = library_.api();
    if (settings_.rest.set) {
        tarn.SetServerInfo(settings_.rest.host.c_str(), settings_.rest.port,
                           settings_.credentials.host.c_str(), settings_.credentials.port);
    }
    const int32_t result = tarn.ConnectServer(settings_.user.c_str(), password.c_str());
    password.assign(password.size(), '\0');
    const std::string folder = ExecutableFolder();
    const std::string rest = ServerText(settings_.rest, "REST service", TARN_DEFAULT_REST_PORT);
    switch (result) {
        case TARN_CONNECT_OK:
            connected_ = true;
            return kExitOk;
        case TARN_CONNECT_LOGIN_FAILED:
            fprintf(stderr,
                    "tcloud: connect failed (2): nothing usable answered the login at %s.\n"
                    "  Check that the service runs at that address. Over https, a server "
                    "certificate that the\n"
                    "  library cannot verify ends here too: set \"cafile\" in %sconfig.ini to "
                    "the CA that\n"
                    "  signed it (tcloud config --cafile FILE). Details: %scloud.log\n",
                    rest.c_str(), folder.c_str(), folder.c_str());
            return kExitNothingAnswered;
        case TARN_CONNECT_LOGIN_REFUSED:
            fprintf(stderr,
                    "tcloud: connect failed (3): %s refused the login of '%s': check the user "
                    "name and the password.\n",
                    rest.c_str(), settings_.user.c_str());
            return kExitLoginRefused;
        case TARN_CONNECT_MQTT_FAILED:
            fprintf(stderr,
                    "tcloud: connect failed (4): logged in, but getting MQTT credentials from %s,\n"
                    "  or connecting to the broker it names, failed. Details: %scloud.log\n",
                    ServerText(settings_.credentials, "MQTT-credential endpoint",
                               TARN_DEFAULT_CREDENTIAL_PORT)
                        .c_str(),
                    folder.c_str());
            return kExitMqttFailed;
        case TARN_CONNECT_NO_DEVICES:
            fprintf(stderr,
                    "tcloud: connect failed (5): logged in as '%s', but the account has no "
                    "devices.\n",
                    settings_.user.c_str());
            return kExitNoDevices;
        default:
            fprintf(stderr, "tcloud: connect failed with result %d. Details: %scloud.log\n",
                    static_cast<int>(result), folder.c_str());
            return kExitOtherConnectResult;
    }
}

const DeviceEntry* Session::FindDevice(uint32_t device_index) const {
    const UserData* user = library_.api().GetUserData(0);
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
    if (count == 0 || channel < count) return true;
    fprintf(stderr, "tcloud %s: device %u has %u channel%s (0%s): there is no channel %u\n",
            command, entry.index, count, count == 1 ? "" : "s",
            count == 1 ? "" : ("-" + std::to_string(count - 1)).c_str(), channel);
    return false;
}

uint32_t Session::OpenDevice(uint32_t device_index) {
    const uint32_t handle = library_.api().OpenDevice(settings_.device_type, device_index, 0);
    if (handle == 0) {
        fprintf(stderr, "tcloud: cannot open device %u (see %scloud.log)\n", device_index,
                ExecutableFolder().c_str());
        return 0;
    }
    device_handle_ = handle;
    return handle;
}

void Session::Close() {
    if (library_.path().empty()) return;
    if (device_handle_ != 0) {
        library_.api().CloseDevice(device_handle_);
        device_handle_ = 0;
    }
    if (connected_) {
        library_.api().DisconnectServer();
        connected_ = false;
    }
}

}  // namespace tcloud

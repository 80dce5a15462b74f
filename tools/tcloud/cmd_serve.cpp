// tcloud serve: the account's gateways as the buses of a socketcand server, for every tool that
// speaks that protocol (python-can's socketcand interface, SavvyCAN, Kayak, scripts), through
// one cloud session.
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "frame_text.h"
#include "serve_beacon.h"
#include "serve_protocol.h"
#include "serve_server.h"
#include "session.h"

namespace tcloud {
namespace {

// Serves twice in RunServe: as the port of the default loopback address, and as the port handed to
// ParseEndpoint beside a --listen text.
constexpr uint32_t kSocketcandPort = 29536;

// Limits named in this text are enforced elsewhere, so a change there needs one here: the port is
// kSocketcandPort, and the name length is checked in ParseBusRequest against
// socketcand::kMaxBusName. The default queue is whatever ServeSettings starts with, since RunServe
// changes it only when --client-queue is given.
const char kServeHelp[] =
    "usage: tcloud serve [--listen HOST:PORT] [--bus NAME=DEVICE:CHANNEL ...] [--beacon]\n"
    "                    [--client-queue KIB] [options]\n"
    "\n"
    "Serves the account's gateways as the buses of a socketcand server, so that python-can's\n"
    "socketcand interface, SavvyCAN, Kayak and scripts reach them unchanged, all through one\n"
    "cloud session. Every client has its own mode: after < open BUS > bcmmode (< send >,\n"
    "< sendrtr >, < add >/< update >/< delete > of cyclic transmissions, < subscribe > and\n"
    "< unsubscribe > of identifiers), or < rawmode > for every frame of the bus with the\n"
    "gateway's timestamps. Error records come as socketcand error frames (as tcloud dump\n"
    "writes them), CAN FD frames as frames of more than 8 bytes; while the cloud session is\n"
    "lost every client gets a bus-off error frame and < send > an error.\n"
    "\n"
    "  --listen HOST:PORT   where to listen (default 127.0.0.1:29536, socketcand's port; port\n"
    "                       0 picks a free one). The protocol has no authentication: whoever\n"
    "                       reaches the address can read and send on every bus, so any\n"
    "                       address but the loopback's gets a warning\n"
    "  --bus NAME=DEVICE:CHANNEL\n"
    "                       serve this channel as bus NAME (up to 16 letters, digits, '_',\n"
    "                       '-', '.'); repeat for more. Without it every channel of every\n"
    "                       device is a bus named as tcloud dump names it: d0c0, d0c1, ...\n"
    "  --beacon             send socketcand's discovery beacon (UDP broadcast to port 42000\n"
    "                       on the listening address's subnet, every 2 s)\n"
    "  --client-queue KIB   the messages a client may have waiting, in KiB (default 4096);\n"
    "                       a client that reads slower loses its oldest ones, never another's\n"
    "Ctrl-C stops the server, closes the devices and disconnects.\n"
    "\n"
    "Examples:\n"
    "  tcloud serve --user alice\n"
    "  tcloud serve --bus engine=0:1 --listen 192.0.2.10:29536 --beacon\n"
    "  python3 -c 'import can; print(can.Bus(interface=\"socketcand\", host=\"127.0.0.1\",\n"
    "      port=29536, channel=\"d0c1\").recv(5))'\n";

// One bus to be served, not yet opened. It comes either from a --bus option or from the account's
// device list, and RunServe treats both alike from then on.
struct BusRequest {
    std::string name;
    uint32_t device_index;
    unsigned channel;
};

// Tests ASCII ranges directly, so the result does not depend on the locale. Blanks, '<' and '>'
// are refused, which keeps a name one word inside a socketcand message.
bool IsBusNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// NAME=DEVICE:CHANNEL
bool ParseBusRequest(const std::string& text, BusRequest* out, std::string* error) {
    // The colon is searched for from the '=' on, so one inside the name is not taken for the
    // separator; the character check below refuses such a name. For "engine=0:1" equals is 6 and
    // colon is 8, which gives the name "engine", device "0" and channel "1".
    const size_t equals = text.find('=');
    const size_t colon = text.find(':', equals == std::string::npos ? 0 : equals);
    if (equals == std::string::npos || colon == std::string::npos) {
        *error = "--bus takes NAME=DEVICE:CHANNEL, not '" + text + "'";
        return false;
    }
    const std::string name = text.substr(0, equals);
    if (name.empty() || name.size() > socketcand::kMaxBusName) {
        *error = "bus name '" + name + "': 1 to 16 characters";
        return false;
    }
    for (char c : name) {
        if (!IsBusNameCharacter(c)) {
            *error = "bus name '" + name + "': letters, digits, '_', '-' and '.' only";
            return false;
        }
    }
    // Parsed as 64-bit numbers and narrowed only after the limits have been checked, so the casts
    // below lose nothing. *out is filled at the very end, and a refused text leaves it as it was.
    uint64_t device = 0;
    uint64_t channel = 0;
    if (!ParseNumber(text.substr(equals + 1, colon - equals - 1), 255, &device) ||
        !ParseNumber(text.substr(colon + 1), TARN_MAX_CHANNELS - 1, &channel)) {
        *error = "--bus " + text + ": DEVICE is 0-255 and CHANNEL 0-15";
        return false;
    }
    *out = {name, static_cast<uint32_t>(device), static_cast<unsigned>(channel)};
    return true;
}

// The name the beacon announces for this machine, with "tcloud" standing in when the system gives
// none or an empty one.
std::string HostName() {
    // The initialiser zeroes the whole array and gethostname gets one byte less than its size, so
    // the text stays terminated even if a long name is cut.
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "tcloud";
    return name;
}

}  // namespace

// Works in stages, each undoing the earlier ones on failure: check the options, open the listening
// socket, connect the session, open devices and channels, run the server, then close the devices
// and the session. Usage mistakes end it before a socket or a connection exists. The exit status
// tells them (kExitUsage) from failures to start (kExitFailure or Connect's own status) and from a
// server run that ended badly (kExitSessionLost).
int RunServe(int argc, char** argv, int first) {
    // The final true marks a connecting subcommand: StartCommand then accepts the connection
    // options too, which session.ReadSettings takes from the same line further down.
    const CommandShape shape{
        "serve",
        kServeHelp,
        {{"listen", true}, {"bus", true}, {"beacon", false}, {"client-queue", true}},
        true};
    CommandLine line;
    int status = kExitOk;
    if (!StartCommand(shape, argc, argv, first, &line, &status)) return status;
    if (!line.positional().empty()) {
        fprintf(stderr, "tcloud serve: takes no arguments, only options (tcloud serve --help)\n");
        return kExitUsage;
    }
    Endpoint listen_at{true, "127.0.0.1", kSocketcandPort};
    std::string reason;
    if (line.Has("listen")) {
        const std::string text = line.Value("listen", nullptr, "");
        // Port 0 is allowed here: the system picks a free one.
        const bool zero_port = text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0;
        if (!ParseEndpoint(zero_port ? text.substr(0, text.size() - 2) : text, kSocketcandPort,
                           &listen_at, &reason)) {
            fprintf(stderr, "tcloud serve: bad --listen '%s': %s\n", text.c_str(), reason.c_str());
            return kExitUsage;
        }
        if (zero_port) listen_at.port = 0;
    }
    std::vector<BusRequest> requests;
    std::set<std::string> names;
    std::set<std::pair<uint32_t, unsigned>> channels;
    for (const std::string& text : line.Values("bus")) {
        BusRequest request;
        if (!ParseBusRequest(text, &request, &reason)) {
            fprintf(stderr, "tcloud serve: %s\n", reason.c_str());
            return kExitUsage;
        }
        // insert reports false in .second for a value already present. A repeated name would leave
        // clients unable to tell two buses apart, and a repeated channel would be initialised
        // twice below.
        if (!names.insert(request.name).second ||
            !channels.insert({request.device_index, request.channel}).second) {
            fprintf(stderr, "tcloud serve: --bus %s: each name and each channel once\n",
                    text.c_str());
            return kExitUsage;
        }
        requests.push_back(request);
    }
    ServeSettings settings;
    if (line.Has("client-queue")) {
        uint64_t kib = 0;
        // The upper limit also keeps the multiplication below in range: 1048576 KiB is 1 GiB,
        // while the smallest value, 16, gives 16384 bytes.
        if (!ParseNumber(line.Value("client-queue", nullptr, ""), 1024 * 1024, &kib) || kib < 16) {
            fprintf(stderr, "tcloud serve: --client-queue takes KiB, 16-1048576\n");
            return kExitUsage;
        }
        settings.client_queue_bytes = static_cast<size_t>(kib) * 1024;
    }
    const bool beacon_wanted = line.Has("beacon");
    Session session(shape.name);
    if (!session.ReadSettings(line)) return kExitUsage;

    // Listening comes first: a port in use fails before anything logs in.
    sockaddr_storage bound{};
    std::string bound_text;
    std::string error;
    // From here on this function has a descriptor to release: each return before the server is
    // built has to close it.
    const int listen_fd = OpenListener(listen_at, &bound, &bound_text, &error);
    if (listen_fd < 0) {
        fprintf(stderr, "tcloud serve: %s\n", error.c_str());
        return kExitFailure;
    }
    // Only a warning: the server goes on, since listening beyond the machine is a choice the user
    // made with --listen.
    if (!IsLoopback(bound)) {
        fprintf(stderr,
                "tcloud serve: warning: listening on %s, beyond this machine. The socketcand "
                "protocol has no\n  authentication and no encryption: whoever reaches this "
                "address can read and send on every bus served.\n",
                bound_text.c_str());
    }

    status = session.Connect();
    if (status != kExitOk) {
        close(listen_fd);
        return status;
    }
    const tarncloud::ExportTable& tarn = session.api();
    const UserData* user = tarn.GetUserData(0);
    // The count is capped at the size of the library's table before it is used as the end of the
    // copy.
    const uint32_t device_count =
        user->device_count > TARN_MAX_DEVICES ? TARN_MAX_DEVICES : user->device_count;
    std::vector<DeviceEntry> devices(user->devices, user->devices + device_count);
    // Without --bus the requests are made up from the account, so the loop that opens devices need
    // not know which way they came.
    if (requests.empty()) {
        for (const DeviceEntry& entry : devices) {
            const unsigned count =
                entry.can_count > TARN_MAX_CHANNELS ? TARN_MAX_CHANNELS : entry.can_count;
            // A device that reports no channel count still gets channel 0, so device 3 with
            // can_count 0 yields the bus d3c0. Whether that channel can be served is left to
            // HasChannel below.
            for (unsigned channel = 0; channel < (count == 0 ? 1 : count); ++channel) {
                requests.push_back(
                    {InterfaceName(entry.index, static_cast<int>(channel)), entry.index, channel});
            }
        }
    }

    // Open each device once, then initialise the channels of its buses.
    std::vector<uint32_t> device_handles;
    std::vector<std::pair<uint32_t, uint32_t>> opened;  // device index, handle
    std::vector<ServeBus> buses;
    int exit_status = kExitOk;
    // All or nothing: the first bus that cannot be set up ends the loop, and no server starts with
    // the rest. Devices opened by then are in opened and get closed at the end.
    for (const BusRequest& request : requests) {
        const DeviceEntry* entry = session.FindDevice(request.device_index);
        if (entry == nullptr || !Session::HasChannel(*entry, request.channel, "serve")) {
            exit_status = kExitFailure;
            break;
        }
        uint32_t device_handle = 0;
        // Buses on the same device share its handle. With --bus a=0:0 --bus b=0:1 the second pass
        // finds device 0 here and initialises just another channel. Handle 0 can mean "not opened
        // yet" because OpenDevice returns 0 for a failure.
        for (const auto& known : opened) {
            if (known.first == request.device_index) device_handle = known.second;
        }
        if (device_handle == 0) {
            device_handle =
                tarn.OpenDevice(session.settings().device_type, request.device_index, 0);
            if (device_handle == 0) {
                fprintf(stderr, "tcloud serve: cannot open device %u (see cloud.log)\n",
                        request.device_index);
                exit_status = kExitFailure;
                break;
            }
            opened.emplace_back(request.device_index, device_handle);
            device_handles.push_back(device_handle);
        }
        const uint32_t channel_handle = tarn.InitCAN(device_handle, request.channel, nullptr);
        if (channel_handle == 0 || tarn.StartCAN(channel_handle) == 0) {
            fprintf(stderr, "tcloud serve: cannot initialise channel %u of device %u\n",
                    request.channel, request.device_index);
            exit_status = kExitFailure;
            break;
        }
        ServeBus bus;
        bus.name = request.name;
        bus.device_index = request.device_index;
        bus.channel = request.channel;
        bus.channel_handle = channel_handle;
        // Taken from the device entry once, at start. The channel index is within the table, as
        // both sources of requests stay below TARN_MAX_CHANNELS.
        bus.accepts_frames = entry->channels[request.channel].IsDowload != 0;
        buses.push_back(bus);
    }

    if (exit_status == kExitOk) {
        std::vector<std::string> bus_names;
        std::string listed;
        for (const ServeBus& bus : buses) {
            bus_names.push_back(bus.name);
            listed += " " + bus.name;
        }
        // Declared before the server, which gets a pointer to it, so that it is destroyed after
        // the server.
        Beacon beacon;
        bool beacon_on = false;
        if (beacon_wanted) {
            // The family check also makes the cast below valid, as bound holds a sockaddr_in only
            // for AF_INET. A beacon that cannot be sent is reported but does not stop the server,
            // since clients can still connect by address.
            if (bound.ss_family != AF_INET) {
                fprintf(stderr,
                        "tcloud serve: no beacon: it is an IPv4 broadcast, and the server "
                        "listens on %s\n",
                        bound_text.c_str());
            } else if (!beacon.Open(*reinterpret_cast<const sockaddr_in*>(&bound), HostName(),
                                    bus_names, &error)) {
                fprintf(stderr, "tcloud serve: no beacon: %s\n", error.c_str());
            } else {
                beacon_on = true;
            }
        }
        ServeServer server(tarn, buses, device_handles, listen_fd, settings,
                           beacon_on ? &beacon : nullptr);
        // listed starts with a blank before each name, hence no blank after the colon in the
        // format. Two buses read "2 buses: d0c0 d0c1".
        fprintf(stderr,
                "tcloud serve: listening on %s (socketcand)%s; %zu bus%s:%s; Ctrl-C stops\n",
                bound_text.c_str(), beacon_on ? " with the beacon" : "", buses.size(),
                buses.size() == 1 ? "" : "es", listed.c_str());
        if (!server.Run()) exit_status = kExitSessionLost;
    } else {
        // No server was built to take the listening socket, so it is closed here.
        close(listen_fd);
    }
    // Reached after success and failure alike, with the server object already destroyed, so
    // nothing of it still uses the handles. Devices are closed before the session that they were
    // opened through.
    for (const auto& known : opened) tarn.CloseDevice(known.second);
    session.Close();
    return exit_status;
}

}  // namespace tcloud

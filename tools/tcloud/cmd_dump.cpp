// tcloud dump: open a device, initialise its channels and print everything received as
// candump log lines until interrupted, or for a number of lines or seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "frame_text.h"
#include "session.h"

namespace tcloud {
namespace {

const char kDumpHelp[] =
    "usage: tcloud dump INDEX [CHANNELS] [--count N] [--seconds S] [--merged] [options]\n"
    "\n"
    "Opens device INDEX (see tcloud devices), initialises the CHANNELS (a list such as 0,1;\n"
    "all the device's channels when left out) and prints one line per received record:\n"
    "  (1577836801.234500) d0c1 123#DEADBEEF         CAN frame (identifier, '#', data)\n"
    "  (1577836801.234500) d0c1 12345678#R           extended identifier, remote frame\n"
    "  (1577836801.234600) d0c1 123##1DEADBEEF       CAN FD frame, '##' and the flags digit\n"
    "                                                (1 bit-rate switch, 2 error state)\n"
    "  (1577836801.300000) d0c1 ERROR bus off (code 0x20) capture 0x00 counters 0 255\n"
    "  (1577836801.300000) d1 GPS 31.230400 121.473701 12.500000 2020-01-01 08:00:01\n"
    "The time is the record's own (seconds since 1970, UTC); error records and GPS fixes\n"
    "carry no such time and show the moment tcloud read them. d0c1 is device 0, channel 1.\n"
    "Lines go to standard output; notes and the closing summary go to standard error.\n"
    "\n"
    "  --count N     stop after N lines\n"
    "  --seconds S   stop after S seconds (decimals allowed)\n"
    "  --merged      merged reception: all channels through one data-object queue\n"
    "                (TCAN_SetReference type 2, TCAN_ReceiveData)\n"
    "Ctrl-C stops the dump, closes the device and disconnects.\n"
    "\n"
    "Examples:\n"
    "  tcloud dump 0 --user alice                 every channel of device 0 until Ctrl-C\n"
    "  tcloud dump 0 1 --seconds 10 > bus.log     channel 1 for ten seconds\n"
    "  tcloud dump 1 0,1 --count 100 | grep '##'  the first CAN FD frames among 100 lines\n";

struct TimedLine {
    uint64_t micros;
    std::string text;
};

struct Counts {
    uint64_t can = 0;
    uint64_t canfd = 0;
    uint64_t errors = 0;
    uint64_t gps = 0;
    uint64_t objects = 0;
};

uint64_t NowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

bool ParseChannels(const std::string& text, std::vector<unsigned>* channels) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t channel = 0;
        if (!ParseNumber(item, TARN_MAX_CHANNELS - 1, &channel)) return false;
        if (std::find(channels->begin(), channels->end(), channel) == channels->end()) {
            channels->push_back(static_cast<unsigned>(channel));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !channels->empty();
}

}  // namespace

int RunDump(int argc, char** argv, int first) {
    std::vector<OptionRule> rules = ConnectionOptions();
    rules.push_back({"count", true});
    rules.push_back({"seconds", true});
    rules.push_back({"merged", false});
    CommandLine line;
    std::string error;
    if (!line.Parse(argc, argv, first, rules, &error)) {
        fprintf(stderr, "tcloud dump: %s (tcloud dump --help)\n", error.c_str());
        return kExitUsage;
    }
    if (line.Has("help")) {
        fprintf(g_output, "%s\n%s", kDumpHelp, kConnectionHelp);
        return kExitOk;
    }
    const std::vector<std::string>& args = line.positional();
    uint64_t device_index = 0;
    if (args.empty() || args.size() > 2 || !ParseNumber(args[0], 255, &device_index)) {
        fprintf(stderr,
                "tcloud dump: give a device INDEX and optionally CHANNELS "
                "(tcloud dump --help)\n");
        return kExitUsage;
    }
    std::vector<unsigned> channels;
    if (args.size() == 2 && !ParseChannels(args[1], &channels)) {
        fprintf(stderr, "tcloud dump: bad channel list '%s' (numbers 0-15 split by ',')\n",
                args[1].c_str());
        return kExitUsage;
    }
    uint64_t line_limit = 0;
    if (line.Has("count") &&
        (!ParseNumber(line.Value("count", nullptr, ""), UINT64_MAX, &line_limit) ||
         line_limit == 0)) {
        fprintf(stderr, "tcloud dump: --count takes a positive number\n");
        return kExitUsage;
    }
    double seconds = 0;
    if (line.Has("seconds")) {
        const std::string text = line.Value("seconds", nullptr, "");
        char* end = nullptr;
        seconds = strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e9) {
            fprintf(stderr, "tcloud dump: --seconds takes a positive number\n");
            return kExitUsage;
        }
    }
    const bool merged = line.Has("merged");
    ConnectionSettings settings;
    if (!ReadConnectionSettings(line, &settings, &error)) {
        fprintf(stderr, "tcloud dump: %s\n", error.c_str());
        return kExitUsage;
    }

    InstallStopHandlers();
    setvbuf(g_output, nullptr, _IOLBF, 0);
    Session session(settings);
    const int connected = session.Connect();
    if (connected != kExitOk) return connected;
    const TarnCloudApi& tarn = session.api();
    const uint32_t index = static_cast<uint32_t>(device_index);
    const DeviceEntry* entry = session.FindDevice(index);
    if (entry == nullptr) return kExitFailure;
    if (channels.empty()) {
        const unsigned count =
            entry->can_count > TARN_MAX_CHANNELS ? TARN_MAX_CHANNELS : entry->can_count;
        for (unsigned channel = 0; channel < count; ++channel) channels.push_back(channel);
        if (channels.empty()) channels.push_back(0);
    }
    const DeviceEntry device = *entry;
    const uint32_t device_handle = session.OpenDevice(index);
    if (device_handle == 0) return kExitFailure;

    std::vector<uint32_t> channel_handles;
    std::string names;
    for (unsigned channel : channels) {
        const uint32_t handle = tarn.InitCAN(device_handle, channel, nullptr);
        if (handle == 0 || tarn.StartCAN(handle) == 0) {
            fprintf(stderr, "tcloud dump: cannot initialise channel %u of device %u\n", channel,
                    index);
            return kExitFailure;
        }
        channel_handles.push_back(handle);
        names += " " + InterfaceName(index, static_cast<int>(channel));
        if (device.channels[channel].IsUpload == 0) {
            fprintf(stderr,
                    "tcloud dump: note: channel %u does not upload its traffic "
                    "(see tcloud devices)\n",
                    channel);
        }
    }
    if (merged) {
        const uint32_t on = 1;
        if (tarn.SetReference(settings.device_type, index, 0, TARN_REF_MERGED_RECEPTION, &on) ==
            0) {
            fprintf(stderr, "tcloud dump: the library refused merged reception\n");
            return kExitFailure;
        }
    }
    if (device.status != 0) {
        fprintf(stderr, "tcloud dump: note: device %u is offline\n", index);
    }
    fprintf(stderr, "tcloud dump: device %u \"%s\" (%s), channels%s%s; Ctrl-C stops\n", index,
            FieldText(device.devname).c_str(), FieldText(device.devtype).c_str(), names.c_str(),
            merged ? ", merged reception" : "");

    const uint64_t started = NowMicros();
    const uint64_t deadline =
        seconds > 0 ? started + static_cast<uint64_t>(seconds * 1e6) : UINT64_MAX;
    const std::string device_name = InterfaceName(index, -1);
    std::vector<CanReceiveRecord> can(256);
    std::vector<CanFdReceiveRecord> canfd(256);
    std::vector<DataObject> objects(256);
    std::vector<GpsRecord> fixes(64);
    Counts counts;
    uint64_t printed = 0;
    bool output_closed = false;
    std::vector<TimedLine> batch;

    while (!g_stop_requested.load() && !output_closed && NowMicros() < deadline &&
           (line_limit == 0 || printed < line_limit)) {
        batch.clear();
        const uint64_t now = NowMicros();
        for (size_t i = 0; i < channel_handles.size(); ++i) {
            const uint32_t handle = channel_handles[i];
            const std::string name = InterfaceName(index, static_cast<int>(channels[i]));
            const uint32_t can_got =
                tarn.Receive(handle, can.data(), static_cast<uint32_t>(can.size()), 0);
            for (uint32_t k = 0; k < can_got && k < can.size(); ++k) {
                batch.push_back({can[k].timestamp, FormatCanLine(can[k], name)});
            }
            counts.can += can_got;
            const uint32_t fd_got =
                tarn.ReceiveFD(handle, canfd.data(), static_cast<uint32_t>(canfd.size()), 0);
            for (uint32_t k = 0; k < fd_got && k < canfd.size(); ++k) {
                batch.push_back({canfd[k].timestamp, FormatCanFdLine(canfd[k], name)});
            }
            counts.canfd += fd_got;
            ChannelErrorInfo info{};
            for (int k = 0; k < 256 && tarn.ReadChannelErrInfo(handle, &info) != 0; ++k) {
                batch.push_back({now, FormatErrorLine(info, now, name)});
                ++counts.errors;
            }
        }
        if (merged) {
            const uint32_t got = tarn.ReceiveData(device_handle, objects.data(),
                                                  static_cast<uint32_t>(objects.size()), 0);
            for (uint32_t k = 0; k < got && k < objects.size(); ++k) {
                const DataObject& object = objects[k];
                const uint64_t when =
                    object.data_type == TARN_DATA_TYPE_FRAME && object.u.frame.timestamp != 0
                        ? object.u.frame.timestamp
                        : now;
                batch.push_back({when, FormatDataObjectLine(object, index, now)});
            }
            counts.objects += got;
        }
        const uint32_t gps_got =
            tarn.ReceiveGPS(device_handle, fixes.data(), static_cast<uint32_t>(fixes.size()), 0);
        for (uint32_t k = 0; k < gps_got && k < fixes.size(); ++k) {
            batch.push_back({now, FormatGpsLine(fixes[k], now, device_name)});
        }
        counts.gps += gps_got;

        if (batch.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Each queue is in time order; interleave them so the lines read as one bus log.
        std::stable_sort(batch.begin(), batch.end(), [](const TimedLine& a, const TimedLine& b) {
            return a.micros < b.micros;
        });
        for (const TimedLine& timed : batch) {
            if (line_limit != 0 && printed >= line_limit) break;
            if (fprintf(g_output, "%s\n", timed.text.c_str()) < 0) {
                output_closed = true;
                break;
            }
            ++printed;
        }
    }
    if (fflush(g_output) != 0) output_closed = true;

    const double elapsed = static_cast<double>(NowMicros() - started) / 1e6;
    session.Close();
    fprintf(
        stderr, "tcloud dump: %llu lines in %.1f s (%llu CAN, %llu CAN FD, %llu errors, %llu GPS",
        static_cast<unsigned long long>(printed), elapsed,
        static_cast<unsigned long long>(counts.can), static_cast<unsigned long long>(counts.canfd),
        static_cast<unsigned long long>(counts.errors),
        static_cast<unsigned long long>(counts.gps));
    if (merged) {
        fprintf(stderr, ", %llu data objects", static_cast<unsigned long long>(counts.objects));
    }
    fprintf(stderr, " received)%s\n", g_stop_requested.load() ? ", interrupted" : "");
    return kExitOk;
}

}  // namespace tcloud

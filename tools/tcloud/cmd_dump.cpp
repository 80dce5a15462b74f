// tcloud dump: open a device, initialise its channels and print everything received as
// candump log lines until interrupted, or for a number of lines or seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "frame_text.h"
#include "session.h"

namespace tcloud {
namespace {

const char kDumpHelp[] =
    "usage: tcloud dump INDEX [CHANNELS] [--count N] [--seconds S] [--merged] [--gps FILE]\n"
    "                   [--decode-errors] [--lost-limit S] [options]\n"
    "\n"
    "Opens device INDEX (see tcloud devices), initialises the CHANNELS (a list such as 0,1;\n"
    "all the device's channels when left out) and prints one candump log line per received\n"
    "frame, which canplayer, log2asc and python-can's log readers take as they are:\n"
    "  (1577836801.234500) d0c1 123#DEADBEEF         CAN frame (identifier, '#', data)\n"
    "  (1577836801.234500) d0c1 12345678#R           extended identifier, remote frame\n"
    "  (1577836801.234600) d0c1 123##1DEADBEEF       CAN FD frame, '##' and the flags digit\n"
    "                                                (1 bit-rate switch, 2 error state)\n"
    "  (1577836801.300000) d0c1 20000288#000000080000050A\n"
    "                      an error record as a SocketCAN error frame (error flag and\n"
    "                      classes in the identifier, the bytes of linux/can/error.h)\n"
    "The time is the record's own (seconds since 1970, UTC); error records carry no such\n"
    "time and show the moment tcloud read them. d0c1 is device 0, channel 1. Notes, the\n"
    "session's state and the closing summary go to standard error.\n"
    "\n"
    "  --count N        stop after N lines\n"
    "  --seconds S      stop after S seconds (decimals allowed)\n"
    "  --merged         merged reception: all channels through one data-object queue\n"
    "                   (TCAN_SetReference type 2, TCAN_ReceiveData); the same lines\n"
    "  --gps FILE       write the device's GPS fixes to FILE, one line each:\n"
    "                   (1577836801.300000) d1 GPS 8.547600 47.376900 12.500000 2026-12-23 "
    "00:01:28\n"
    "                   (without it they are counted, not shown)\n"
    "  --decode-errors  say on standard error what each error frame means, as candump -e\n"
    "  --lost-limit S   give up when the session stays lost S seconds (default 300; 0 waits\n"
    "                   for it forever)\n"
    "Ctrl-C stops the dump, closes the device and disconnects. The exit status is 7 when the\n"
    "dump ends, or gives up, while the session is lost, and when another program of the\n"
    "account took the session over (the same MQTT client id: see --unique-client-id).\n"
    "\n"
    "Examples:\n"
    "  tcloud dump 0 --user alice                 every channel of device 0 until Ctrl-C\n"
    "  tcloud dump 0 1 --seconds 10 > bus.log     channel 1 for ten seconds\n"
    "  tcloud dump 1 --gps fixes.log > bus.log    frames and GPS fixes, each to its file\n";

// Decides which counter a printed line adds to, and whether --decode-errors explains it.
enum class LineKind { kCan, kCanFd, kError };

// One formatted line waiting to be sorted; micros is the sort key, in microseconds since 1970.
struct TimedLine {
    uint64_t micros;
    LineKind kind;
    std::string text;
    CanFrame error_frame;  // kError: the frame, for --decode-errors
};

// can, canfd and errors count printed lines only, so together they equal the number of lines
// printed. The other fields count records that gave no line.
struct Counts {
    uint64_t can = 0;
    uint64_t canfd = 0;
    uint64_t errors = 0;
    uint64_t not_printed = 0;  // received after --count was reached
    uint64_t gps = 0;
    uint64_t unknown_objects = 0;
};

// Uses the system clock because records carry wall-clock times: an error record stamped with this
// value can then be sorted among received frames.
uint64_t NowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Picks the noun for the number: 1 gives "1 line", while 0 and 2 give "0 lines" and "2 lines".
std::string Counted(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Parses a comma-separated list, keeping the order given: "1,0,1" yields 1 and 0. On false the
// vector may already hold the items before the bad one, so the caller must not use it.
bool ParseChannels(const std::string& text, std::vector<unsigned>* channels) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t channel = 0;
        if (!ParseNumber(item, TARN_MAX_CHANNELS - 1, &channel)) return false;
        // A repeated channel is dropped; otherwise it would be initialised and polled twice.
        if (std::find(channels->begin(), channels->end(), channel) == channels->end()) {
            channels->push_back(static_cast<unsigned>(channel));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !channels->empty();
}

// Accepts decimals such as "2.5" and leaves *out alone on failure. The whole text must be a
// number, so "10s" is refused.
bool ParseSeconds(const std::string& text, bool zero_allowed, double* out) {
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    // Written as !(value >= 0) so that NaN is refused along with negative numbers. The upper bound
    // shuts out infinity and keeps the later conversion to microseconds within 64 bits: 1e9
    // seconds is 1e15 microseconds.
    if (text.empty() || *end != '\0' || !(value >= 0) || (value == 0 && !zero_allowed) ||
        value > 1e9) {
        return false;
    }
    *out = value;
    return true;
}

// Error frames can come through the same queue as data frames, so the kind is taken from the error
// flag in the identifier and not from the queue.
TimedLine FrameLine(uint64_t micros, const CanFrame& frame, std::string text) {
    const bool error = (frame.can_id & CAN_ERR_FLAG) != 0;
    return {micros, error ? LineKind::kError : LineKind::kCan, std::move(text), frame};
}

// Lets unique_ptr close the GPS file on every way out of RunDump, including the early error
// returns.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

int RunDump(int argc, char** argv, int first) {
    const CommandShape shape{"dump",
                             kDumpHelp,
                             {{"count", true},
                              {"seconds", true},
                              {"merged", false},
                              {"gps", true},
                              {"decode-errors", false},
                              {"lost-limit", true}},
                             true};
    CommandLine line;
    int status = kExitOk;
    if (!StartCommand(shape, argc, argv, first, &line, &status)) return status;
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
    if (line.Has("seconds") && !ParseSeconds(line.Value("seconds", nullptr, ""), false, &seconds)) {
        fprintf(stderr, "tcloud dump: --seconds takes a positive number\n");
        return kExitUsage;
    }
    double lost_limit = 300;
    if (line.Has("lost-limit") &&
        !ParseSeconds(line.Value("lost-limit", nullptr, ""), true, &lost_limit)) {
        fprintf(stderr, "tcloud dump: --lost-limit takes seconds (0: wait forever)\n");
        return kExitUsage;
    }
    const bool merged = line.Has("merged");
    const bool decode_errors = line.Has("decode-errors");
    Session session(shape.name);
    if (!session.ReadSettings(line)) return kExitUsage;
    const std::string gps_path = line.Value("gps", nullptr, "");
    std::unique_ptr<FILE, FileCloser> gps_file;
    if (line.Has("gps")) {
        gps_file.reset(gps_path.empty() ? nullptr : fopen(gps_path.c_str(), "w"));
        if (gps_file == nullptr) {
            fprintf(stderr, "tcloud dump: cannot write the GPS file '%s'\n", gps_path.c_str());
            return kExitFailure;
        }
        setvbuf(gps_file.get(), nullptr, _IOLBF, 0);
    }

    setvbuf(g_output, nullptr, _IOLBF, 0);
    status = session.Connect();
    if (status != kExitOk) return status;
    const tarncloud::ExportTable& tarn = session.api();
    const uint32_t index = static_cast<uint32_t>(device_index);
    const DeviceEntry* entry = session.FindDevice(index);
    if (entry == nullptr) return kExitFailure;
    if (channels.empty()) {
        const unsigned count =
            entry->can_count > TARN_MAX_CHANNELS ? TARN_MAX_CHANNELS : entry->can_count;
        for (unsigned channel = 0; channel < count; ++channel) channels.push_back(channel);
        if (channels.empty()) channels.push_back(0);
    }
    for (unsigned channel : channels) {
        if (!Session::HasChannel(*entry, channel, "dump")) return kExitFailure;
    }
    const DeviceEntry device = *entry;
    const uint32_t device_handle = session.OpenDevice(index);
    if (device_handle == 0) return kExitFailure;

    std::vector<uint32_t> channel_handles;
    std::vector<std::string> channel_names;
    std::string names;
    for (unsigned channel : channels) {
        const uint32_t handle = tarn.InitCAN(device_handle, channel, nullptr);
        if (handle == 0 || tarn.StartCAN(handle) == 0) {
            fprintf(stderr, "tcloud dump: cannot initialise channel %u of device %u\n", channel,
                    index);
            return kExitFailure;
        }
        channel_handles.push_back(handle);
        channel_names.push_back(InterfaceName(index, static_cast<int>(channel)));
        names += " " + channel_names.back();
        if (device.channels[channel].IsUpload == 0) {
            fprintf(stderr,
                    "tcloud dump: note: channel %u does not upload its traffic "
                    "(see tcloud devices)\n",
                    channel);
        }
    }
    if (merged) {
        const uint32_t on = 1;
        if (tarn.SetReference(session.settings().device_type, index, 0, TARN_REF_MERGED_RECEPTION,
                              &on) == 0) {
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
    bool gave_up = false;
    SessionWatch watch(tarn, "dump", session.settings().user);
    std::vector<TimedLine> batch;

    while (!g_stop_requested.load() && !output_closed && NowMicros() < deadline &&
           (line_limit == 0 || printed < line_limit)) {
        if (!watch.Poll() &&
            (watch.TakenOver() || (lost_limit > 0 && watch.LostSeconds() >= lost_limit))) {
            gave_up = !watch.TakenOver();
            break;
        }
        batch.clear();
        const uint64_t now = NowMicros();
        for (size_t i = 0; i < channel_handles.size(); ++i) {
            const uint32_t handle = channel_handles[i];
            const std::string& name = channel_names[i];
            const uint32_t can_got =
                tarn.Receive(handle, can.data(), static_cast<uint32_t>(can.size()), 0);
            for (uint32_t k = 0; k < can_got && k < can.size(); ++k) {
                batch.push_back(
                    FrameLine(can[k].timestamp, can[k].frame, FormatCanLine(can[k], name)));
            }
            const uint32_t fd_got =
                tarn.ReceiveFD(handle, canfd.data(), static_cast<uint32_t>(canfd.size()), 0);
            for (uint32_t k = 0; k < fd_got && k < canfd.size(); ++k) {
                batch.push_back({canfd[k].timestamp, LineKind::kCanFd,
                                 FormatCanFdLine(canfd[k], name), CanFrame{}});
            }
            ChannelErrorInfo info{};
            for (int k = 0; k < 256 && tarn.ReadChannelErrInfo(handle, &info) != 0; ++k) {
                const CanReceiveRecord record{ErrorFrameFromRecord(info), now};
                batch.push_back(FrameLine(now, record.frame, FormatCanLine(record, name)));
            }
        }
        if (merged) {
            const uint32_t got = tarn.ReceiveData(device_handle, objects.data(),
                                                  static_cast<uint32_t>(objects.size()), 0);
            for (uint32_t k = 0; k < got && k < objects.size(); ++k) {
                const DataObject& object = objects[k];
                std::string text = FormatDataObjectLine(object, index, now);
                if (text.empty()) {
                    ++counts.unknown_objects;
                } else if (object.data_type == TARN_DATA_TYPE_ERROR) {
                    batch.push_back({now, LineKind::kError, std::move(text),
                                     ErrorFrameFromObject(object.u.error)});
                } else if ((object.u.frame.flags & TARN_DATA_KIND_MASK) == TARN_DATA_KIND_CANFD) {
                    batch.push_back(
                        {object.u.frame.timestamp, LineKind::kCanFd, std::move(text), CanFrame{}});
                } else {
                    CanFrame frame;
                    memcpy(&frame, &object.u.frame.frame, sizeof frame);
                    batch.push_back(FrameLine(object.u.frame.timestamp, frame, std::move(text)));
                }
            }
        }
        const uint32_t gps_got =
            tarn.ReceiveGPS(device_handle, fixes.data(), static_cast<uint32_t>(fixes.size()), 0);
        for (uint32_t k = 0; k < gps_got && k < fixes.size(); ++k) {
            if (gps_file != nullptr) {
                fprintf(gps_file.get(), "%s\n", FormatGpsLine(fixes[k], now, device_name).c_str());
            }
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
            if (output_closed || (line_limit != 0 && printed >= line_limit)) {
                ++counts.not_printed;
                continue;
            }
            if (fprintf(g_output, "%s\n", timed.text.c_str()) < 0) {
                output_closed = true;
                ++counts.not_printed;
                continue;
            }
            ++printed;
            switch (timed.kind) {
                case LineKind::kCan:
                    ++counts.can;
                    break;
                case LineKind::kCanFd:
                    ++counts.canfd;
                    break;
                case LineKind::kError:
                    ++counts.errors;
                    if (decode_errors) {
                        fprintf(stderr, "tcloud dump: %s: %s\n", timed.text.c_str(),
                                DescribeErrorFrame(timed.error_frame).c_str());
                    }
                    break;
            }
        }
    }
    if (fflush(g_output) != 0) output_closed = true;
    // Whether the session is lost at the end decides the status; read it once more.
    const bool lost_at_end = !watch.Poll();
    const double lost_for = watch.LostSeconds();

    const double elapsed = static_cast<double>(NowMicros() - started) / 1e6;
    session.Close();
    std::string summary = Counted(printed, "line", "lines") + " in ";
    char elapsed_text[32];
    snprintf(elapsed_text, sizeof elapsed_text, "%.1f s", elapsed);
    summary += elapsed_text;
    summary += " (" + Counted(counts.can, "CAN frame", "CAN frames") + ", " +
               Counted(counts.canfd, "CAN FD frame", "CAN FD frames") + ", " +
               Counted(counts.errors, "error frame", "error frames") + ")";
    if (gps_file != nullptr) {
        summary += "; " + Counted(counts.gps, "GPS fix", "GPS fixes") + " to " + gps_path;
    } else if (counts.gps != 0) {
        summary += "; " + Counted(counts.gps, "GPS fix", "GPS fixes") +
                   " received, not shown (--gps FILE writes them)";
    }
    if (counts.not_printed != 0) {
        summary += "; " + Counted(counts.not_printed, "more record", "more records") +
                   " received after the last line, not printed";
    }
    if (counts.unknown_objects != 0) {
        summary += "; " + Counted(counts.unknown_objects, "data object", "data objects") +
                   " of an unknown type skipped";
    }
    fprintf(stderr, "tcloud dump: %s%s\n", summary.c_str(),
            g_stop_requested.load() ? ", interrupted" : "");
    if (watch.TakenOver()) return kExitSessionLost;  // said when it happened
    if (gave_up) {
        fprintf(stderr,
                "tcloud dump: gave up: the session has been lost for %.1f s (--lost-limit)\n",
                lost_for);
        return kExitSessionLost;
    }
    if (lost_at_end && !output_closed) {
        fprintf(stderr,
                "tcloud dump: the session was lost %.1f s before the end and was not back\n",
                lost_for);
        return kExitSessionLost;
    }
    return kExitOk;
}

}  // namespace tcloud

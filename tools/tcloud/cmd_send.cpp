// tcloud send: transmit frames written in cansend syntax on one channel of a device.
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

const char kSendHelp[] =
    "usage: tcloud send INDEX CHANNEL FRAME... [--repeat N] [--gap MS] [--transmit-type T]\n"
    "                   [options]\n"
    "\n"
    "Opens device INDEX, initialises CHANNEL and transmits each FRAME in cansend syntax:\n"
    "  123#DEADBEEF        standard identifier (3 hex digits, up to 7FF), 0-8 data bytes\n"
    "  12345678#           extended identifier (8 hex digits, up to 1FFFFFFF), no data\n"
    "  123#R  123#R3       remote frame, optionally with its length 0-8\n"
    "  123##3 123##1AABB   CAN FD: '##', one flags digit (1 bit-rate switch, 2 error state,\n"
    "                      3 both), then 0-64 data bytes; lengths between the CAN FD\n"
    "                      lengths are padded with zeros (9 bytes go as 12)\n"
    "Data bytes may be split by '.' (123#11.22.33). Prints how many frames were sent; the\n"
    "exit status is 1 when fewer than all of them were, 7 when another program of the\n"
    "account took the session over (the same MQTT client id: see --unique-client-id).\n"
    "\n"
    "  --repeat N          send the whole list N times (default 1)\n"
    "  --gap MS            wait MS milliseconds between frames (default 0: each run of CAN\n"
    "                      or CAN FD frames goes in one call)\n"
    "  --transmit-type T   the transmit type passed to the gateway with every frame (default 0)\n"
    "\n"
    "Examples:\n"
    "  tcloud send 0 1 123#DEADBEEF --user alice\n"
    "  tcloud send 0 0 18DAF110##1021003 7DF#0201 --repeat 10 --gap 100\n";

// The frames of one library call. Only the vector that matches is_fd is filled, and the other
// stays empty, because CAN and CAN FD records go out through different functions.
struct Run {
    bool is_fd = false;
    std::vector<CanTransmitRecord> can;
    std::vector<CanFdTransmitRecord> canfd;
    size_t size() const { return is_fd ? canfd.size() : can.size(); }
};

// Splits the frames into runs of one kind, each sent in one call; with a gap every frame is a
// run of its own.
std::vector<Run> MakeRuns(const std::vector<TextFrame>& frames, uint64_t repeat, bool one_each) {
    // Runs continue across rounds, and order is kept. A list of CAN, FD, CAN sent twice gives five
    // runs: CAN, FD, two CAN together, FD, CAN. A list of two CAN frames sent three times gives
    // one run of six.
    std::vector<Run> runs;
    for (uint64_t round = 0; round < repeat; ++round) {
        for (const TextFrame& frame : frames) {
            // The empty test must stay ahead of runs.back(), which needs an element. With one_each
            // set, a new run starts for every frame whatever its kind.
            if (one_each || runs.empty() || runs.back().is_fd != frame.is_fd) {
                runs.emplace_back();
                runs.back().is_fd = frame.is_fd;
            }
            if (frame.is_fd) {
                runs.back().canfd.push_back(frame.canfd);
            } else {
                runs.back().can.push_back(frame.can);
            }
        }
    }
    return runs;
}

}  // namespace

int RunSend(int argc, char** argv, int first) {
    const CommandShape shape{
        "send", kSendHelp, {{"repeat", true}, {"gap", true}, {"transmit-type", true}}, true};
    CommandLine line;
    int status = kExitOk;
    if (!StartCommand(shape, argc, argv, first, &line, &status)) return status;
    const std::vector<std::string>& args = line.positional();
    uint64_t device_index = 0;
    uint64_t channel = 0;
    if (args.size() < 3 || !ParseNumber(args[0], 255, &device_index) ||
        !ParseNumber(args[1], TARN_MAX_CHANNELS - 1, &channel)) {
        fprintf(stderr,
                "tcloud send: give a device INDEX, a CHANNEL (0-15) and at least one "
                "FRAME (tcloud send --help)\n");
        return kExitUsage;
    }
    uint64_t repeat = 1;
    uint64_t gap_ms = 0;
    uint64_t transmit_type = 0;
    if (!ParseNumber(line.Value("repeat", nullptr, "1"), 1000000, &repeat) || repeat == 0) {
        fprintf(stderr, "tcloud send: --repeat takes a number 1-1000000\n");
        return kExitUsage;
    }
    if (!ParseNumber(line.Value("gap", nullptr, "0"), 3600000, &gap_ms)) {
        fprintf(stderr, "tcloud send: --gap takes milliseconds 0-3600000\n");
        return kExitUsage;
    }
    if (!ParseNumber(line.Value("transmit-type", nullptr, "0"), UINT32_MAX, &transmit_type)) {
        fprintf(stderr, "tcloud send: --transmit-type takes a number\n");
        return kExitUsage;
    }
    std::vector<TextFrame> frames;
    for (size_t i = 2; i < args.size(); ++i) {
        TextFrame frame;
        const ParseResult parsed =
            ParseFrame(args[i].c_str(), static_cast<uint32_t>(transmit_type), &frame);
        if (parsed != ParseResult::kOk) {
            fprintf(stderr, "tcloud send: frame '%s': %s\n", args[i].c_str(),
                    ParseResultText(parsed));
            return kExitUsage;
        }
        if (frame.is_fd && (frame.canfd.frame.flags & CANFD_ESI) != 0) {
            // The transmitting controller sets the indicator from its own error state.
            fprintf(stderr,
                    "tcloud send: warning: frame '%s': the error state indicator is not sent "
                    "(the gateway's controller sets it); the frame goes without it\n",
                    args[i].c_str());
            frame.canfd.frame.flags &= static_cast<uint8_t>(~CANFD_ESI);
        }
        frames.push_back(frame);
    }
    Session session(shape.name);
    if (!session.ReadSettings(line)) return kExitUsage;
    status = session.Connect();
    if (status != kExitOk) return status;
    const tarncloud::ExportTable& tarn = session.api();
    const uint32_t index = static_cast<uint32_t>(device_index);
    const DeviceEntry* entry = session.FindDevice(index);
    if (entry == nullptr) return kExitFailure;
    if (!Session::HasChannel(*entry, static_cast<unsigned>(channel), "send")) return kExitFailure;
    const bool accepts_frames = entry->channels[channel].IsDowload != 0;
    const uint32_t device_handle = session.OpenDevice(index);
    if (device_handle == 0) return kExitFailure;
    const uint32_t channel_handle =
        tarn.InitCAN(device_handle, static_cast<uint32_t>(channel), nullptr);
    if (channel_handle == 0 || tarn.StartCAN(channel_handle) == 0) {
        fprintf(stderr, "tcloud send: cannot initialise channel %u of device %u\n",
                static_cast<unsigned>(channel), index);
        return kExitFailure;
    }
    if (!accepts_frames) {
        fprintf(stderr,
                "tcloud send: channel %u of device %u does not accept frames from the "
                "cloud (no download flag in tcloud devices); the library will refuse "
                "them\n",
                static_cast<unsigned>(channel), index);
    }

    const std::vector<Run> runs = MakeRuns(frames, repeat, gap_ms > 0);
    uint64_t total = 0;
    uint64_t sent = 0;
    uint64_t while_lost = 0;  // frames of runs sent while the session was lost
    uint64_t tried = 0;       // frames of the runs handed to the library
    for (const Run& run : runs) total += run.size();
    SessionWatch watch(tarn, "send", session.settings().user);
    for (size_t i = 0; i < runs.size() && !g_stop_requested.load(); ++i) {
        if (i > 0 && gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        const bool up = watch.Poll();
        if (watch.TakenOver()) break;  // nothing goes out any more
        const Run& run = runs[i];
        const uint32_t count = static_cast<uint32_t>(run.size());
        const uint32_t run_sent = run.is_fd
                                      ? tarn.TransmitFD(channel_handle, run.canfd.data(), count)
                                      : tarn.Transmit(channel_handle, run.can.data(), count);
        sent += run_sent;
        tried += count;
        if (!up) while_lost += count - run_sent;
    }
    watch.Poll();
    session.Close();
    const std::string name = InterfaceName(index, static_cast<int>(channel));
    std::string lost_note;
    if (while_lost != 0) {
        lost_note = " (" + std::to_string(while_lost) + " not sent while the session was lost)";
    }
    if (watch.TakenOver()) {
        lost_note +=
            " (" + std::to_string(total - tried) + " not sent: the session was taken over)";
    }
    fprintf(g_output, "sent %llu of %llu frame%s on %s%s%s\n",
            static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total),
            total == 1 ? "" : "s", name.c_str(), lost_note.c_str(),
            g_stop_requested.load() ? " (interrupted)" : "");
    if (watch.TakenOver()) return kExitSessionLost;
    return sent == total ? kExitOk : kExitFailure;
}

}  // namespace tcloud

// The host side of the soak (tools/soak/soak.py): loads libTarnCloud.so as a CAN host does,
// connects, opens the account's gateways, initialises channel 0 of each and keeps receiving,
// while it transmits one frame every half second and watches itself.
//
//   soak_host --library PATH --rest-port N --cred-port N --user U --password P --devices N
//             --frames FILE --events FILE
//
// FILE given by --frames receives one 14-byte record per frame received: device position (u16),
// frame number (u32, from data bytes 0-3, big-endian), receive time (u64 microseconds since
// 1970), all little-endian. --events receives text lines:
//   ready <time>                              connected, every device open
//   blocked <export> <start time> <seconds>  an export call that took longer than a second
//   sample <time> <rss kB> <descriptors> <threads>   once a second
//   error <text>                              and the program ends with status 1
//   end <time>
// It runs until SIGTERM or SIGINT, then disconnects.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarncloud_exports.h"

namespace {

constexpr uint32_t kDeviceType = 41;
constexpr uint32_t kBatch = 256;
constexpr double kBlockedSeconds = 1.0;

std::atomic<bool> stop_requested{false};

void OnSignal(int) { stop_requested = true; }

double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Events {
public:
    bool Open(const char* path) {
        file_ = std::fopen(path, "w");
        return file_ != nullptr;
    }
    template <typename... Args>
    void Line(const char* format, Args... args) {
        std::lock_guard<std::mutex> guard(lock_);
        std::fprintf(file_, format, args...);
        std::fputc('\n', file_);
        std::fflush(file_);
    }

private:
    std::mutex lock_;
    FILE* file_ = nullptr;
};

Events events;

// Runs one export call and reports it when it held the host for more than a second.
template <typename Call>
auto Timed(const char* name, Call call) {
    double start = Now();
    auto result = call();
    double took = Now() - start;
    if (took > kBlockedSeconds) {
        events.Line("blocked %s %.6f %.3f", name, start, took);
    }
    return result;
}

size_t CountEntries(const char* folder) {
    size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

long StatusField(const char* key) {
    long value = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        size_t key_len = std::strlen(key);
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, key, key_len) == 0) {
                value = std::strtol(line + key_len, nullptr, 10);
                break;
            }
        }
        std::fclose(status);
    }
    return value;
}

void Sample() {
    events.Line("sample %.6f %ld %zu %zu", Now(), StatusField("VmRSS:"),
                CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"));
}

#pragma pack(push, 1)
struct FrameRecord {
    uint16_t device;
    uint32_t number;
    uint64_t received_us;
};
#pragma pack(pop)
static_assert(sizeof(FrameRecord) == 14, "frame records are 14 bytes");

}  // namespace

int main(int argc, char** argv) {
    std::string library_path, user, password, frames_path, events_path;
    int rest_port = 0, cred_port = 0, device_count = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--library")
            library_path = value;
        else if (option == "--rest-port")
            rest_port = std::atoi(value);
        else if (option == "--cred-port")
            cred_port = std::atoi(value);
        else if (option == "--user")
            user = value;
        else if (option == "--password")
            password = value;
        else if (option == "--devices")
            device_count = std::atoi(value);
        else if (option == "--frames")
            frames_path = value;
        else if (option == "--events")
            events_path = value;
    }
    if (library_path.empty() || frames_path.empty() || events_path.empty() || device_count <= 0 ||
        !events.Open(events_path.c_str())) {
        std::fprintf(stderr, "usage: see the comment at the top of soak_host.cpp\n");
        return 2;
    }
    FILE* frames = std::fopen(frames_path.c_str(), "wb");
    if (frames == nullptr) {
        events.Line("error cannot write %s", frames_path.c_str());
        return 1;
    }
    void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        events.Line("error cannot load %s: %s", library_path.c_str(), dlerror());
        return 1;
    }
    tarncloud::ExportTable tcan;
    const char* missing = nullptr;
    tarncloud::BindExports([library](const char* name) { return dlsym(library, name); }, &tcan,
                           &missing);
    if (missing != nullptr) {
        events.Line("error %s does not export %s", library_path.c_str(), missing);
        return 1;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);

    tcan.SetServerInfo("localhost", static_cast<uint32_t>(rest_port), "localhost",
                       static_cast<uint32_t>(cred_port));
    int32_t connected = Timed("TCLOUD_ConnectServer",
                              [&] { return tcan.ConnectServer(user.c_str(), password.c_str()); });
    if (connected != 0) {
        events.Line("error TCLOUD_ConnectServer returned %d", connected);
        return 1;
    }
    std::vector<uint32_t> channels;
    for (int index = 0; index < device_count; ++index) {
        uint32_t device = Timed("TCAN_OpenDevice", [&] {
            return tcan.OpenDevice(kDeviceType, static_cast<uint32_t>(index), 0);
        });
        uint32_t channel = device != 0 ? tcan.InitCAN(device, 0, nullptr) : 0;
        if (channel == 0) {
            events.Line("error device %d did not open", index);
            return 1;
        }
        channels.push_back(channel);
    }
    events.Line("ready %.6f", Now());

    // Receives from every device in turn without waiting, so that no call holds the registry
    // lock through a wait while the others queue behind it.
    std::thread receiver([&] {
        std::vector<CanReceiveRecord> records(kBatch);
        std::vector<FrameRecord> out;
        while (!stop_requested) {
            bool any = false;
            for (size_t index = 0; index < channels.size(); ++index) {
                uint32_t got = Timed("TCAN_Receive", [&] {
                    return tcan.Receive(channels[index], records.data(), kBatch, 0);
                });
                uint64_t now_us = static_cast<uint64_t>(Now() * 1e6);
                for (uint32_t i = 0; i < got; ++i) {
                    const uint8_t* data = records[i].frame.data;
                    uint32_t number = (static_cast<uint32_t>(data[0]) << 24) |
                                      (static_cast<uint32_t>(data[1]) << 16) |
                                      (static_cast<uint32_t>(data[2]) << 8) | data[3];
                    out.push_back(FrameRecord{static_cast<uint16_t>(index), number, now_us});
                }
                any |= got > 0;
            }
            if (!out.empty()) {
                std::fwrite(out.data(), sizeof(FrameRecord), out.size(), frames);
                std::fflush(frames);
                out.clear();
            }
            if (!any) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    std::thread transmitter([&] {
        CanTransmitRecord frame{};
        frame.frame.can_id = 0x7A0;
        frame.frame.can_dlc = 8;
        while (!stop_requested) {
            Timed("TCAN_Transmit", [&] { return tcan.Transmit(channels[0], &frame, 1); });
            ++frame.frame.data[0];
            for (int step = 0; step < 10 && !stop_requested; ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
    while (!stop_requested) {
        Sample();
        for (int step = 0; step < 20 && !stop_requested; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    receiver.join();
    transmitter.join();
    Timed("TCLOUD_DisconnectServer", [&] { return tcan.DisconnectServer(); });
    std::fclose(frames);
    events.Line("end %.6f", Now());
    return 0;
}

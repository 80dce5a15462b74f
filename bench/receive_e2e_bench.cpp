// The receive path end to end, at the broker's own speed. The benchmark starts a private
// mosquitto and the cloud emulator (its REST and credential servers; the credential reply names
// the private broker), then a host process that loads libTarnCloud.so from a temporary folder
// with its config.ini, as a host program does, connects, opens devices and drains their
// channels. Gateways are played by publishers in this process that push raw packages at QoS 1
// as fast as the broker acknowledges them (or paced); mosquitto_sub takes the same stream in
// the same run as the reference. Every frame carries a sequence number (its identifier) and its
// publish time (its first 8 data bytes), so the host counts what was lost and how late it came.
//
// Streams: kind 1 (1000 classic frames per package) and kind 4 (250 CAN FD frames) at full
// rate; kind 1 paced at about half the capacity measured just before; an idle connected session;
// the broker gone for as long (the session waiting to reconnect) and the time until frames flow
// again once it is back; 100 devices with 2 channels each, paced and at full rate.
//
// Transports: every stream runs over plain TCP and over TLS in the same run. The broker has a
// plain listener and a TLS one with the emulator's throwaway CA; each transport has an account
// of its own, a host whose config.ini sets mqtt_tls accordingly, and a mosquitto_sub on the same
// listener (with the same CA over TLS), so each ratio compares like with like. The gateways
// always publish over TCP.
//
//   build/bench/receive_e2e_bench [--seconds 5] [--repeat 3] [--idle-seconds 20]
//                                 [--streams kind1,kind4,paced,idle,outage,devices,devices-full]
//                                 [--transports plain,tls] [--devices 100] [--pin FIRST_CPU]
//
// --pin spreads the parts over 6 CPUs from FIRST_CPU on: host 2, broker 1, mosquitto_sub 1,
// publishers 2. Figures are medians over the repeats; ratios are taken within each run.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/stream_publisher.h"
#include "../tests/support/loopback.h"
#include "datapath/crc16.h"
#include "farlink/lines.h"
#include "tarncloud_exports.h"

namespace {

using farlink::LineReader;  // the far-link benchmark's reader of lines from a pipe

constexpr const char* kPassword = "bench-pass-2026";
constexpr uint32_t kDeviceType = 41;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kClassicPerPackage = 1000;
constexpr uint32_t kFdPerPackage = 250;
constexpr uint32_t kHostBatch = 4000;

// A step that cannot go on: Bench::Run catches it and stops everything it started before it
// returns (an exit in the middle would leave the broker and mosquitto_sub running).
struct BenchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint64_t NowMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
}

double Seconds(uint64_t from_us, uint64_t to_us) {
    return to_us > from_us ? static_cast<double>(to_us - from_us) / 1e6 : 0.0;
}

// Frames per second from from_us to the last frame at to_us; 0 without frames.
double Rate(uint64_t frames, uint64_t from_us, uint64_t to_us) {
    double seconds = Seconds(from_us, to_us);
    return frames > 0 && seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
}

std::string DeviceId(uint32_t index) {
    char id[16];
    std::snprintf(id, sizeof id, "RX%04u", index);
    return id;
}

std::string RawTopic(const std::string& user, uint32_t device) {
    return "/d2s/" + user + "/can-common/" + DeviceId(device) + "/raw";
}

void PinTo(int first_cpu, int count) {
    if (first_cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = first_cpu; cpu < first_cpu + count; ++cpu) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

// ---- latency histogram: 10 us steps to 100 ms, then 1 ms steps to 100 s ------------------------

class Histogram {
public:
    Histogram() : counts_(kFine + kCoarse, 0) {}
    void Add(uint64_t latency_us, uint64_t count) {
        size_t bucket = latency_us < kFine * 10
                            ? latency_us / 10
                            : kFine + std::min<uint64_t>(latency_us / 1000, kCoarse - 1);
        counts_[bucket] += count;
        total_ += count;
    }
    void Clear() {
        std::fill(counts_.begin(), counts_.end(), 0);
        total_ = 0;
    }
    // Upper edge of the bucket that holds the given fraction, in microseconds.
    uint64_t Percentile(double fraction) const {
        if (total_ == 0) {
            return 0;
        }
        uint64_t wanted = static_cast<uint64_t>(fraction * static_cast<double>(total_));
        uint64_t seen = 0;
        for (size_t bucket = 0; bucket < counts_.size(); ++bucket) {
            seen += counts_[bucket];
            if (seen > wanted) {
                return bucket < kFine ? (bucket + 1) * 10 : (bucket - kFine + 1) * 1000;
            }
        }
        return kCoarse * 1000;
    }

private:
    static constexpr size_t kFine = 10000;
    static constexpr size_t kCoarse = 100000;
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
};

// =================================================================================================
// The host: libTarnCloud.so from its own folder, commands on stdin, answers on stdout.
// =================================================================================================

// The exports, bound by name in the library loaded from path.
bool LoadLibrary(const std::string& path, tarncloud::ExportTable* library) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return false;
    }
    const char* missing = nullptr;
    tarncloud::BindExports([handle](const char* name) { return dlsym(handle, name); }, library,
                           &missing);
    return missing == nullptr;
}

// What the drain thread counts, reset per stream.
struct HostStats {
    uint64_t frames = 0;
    uint64_t out_of_order = 0;  // a sequence number below the next expected one
    uint64_t gaps = 0;          // frames skipped in the sequence
    uint64_t last_receive_us = 0;
    Histogram latency;
    std::vector<uint32_t> next_seq;  // per device and channel
};

class Host {
public:
    int Run(const std::string& folder) {
        // Answers keep the pipe to themselves: the library writes its diagnostics to standard
        // output, which goes nowhere here.
        answers_ = fdopen(dup(1), "w");
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
        if (answers_ == nullptr || !LoadLibrary(folder + "/libTarnCloud.so", &library_)) {
            return 1;
        }
        std::thread drain([this] { Drain(); });
        LineReader commands(0);
        std::string line;
        while (commands.Next(&line)) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            if (command == "connect") {
                int rest_port = 0, cred_port = 0;
                std::string user;
                words >> rest_port >> cred_port >> user;
                library_.SetServerInfo("localhost", static_cast<uint32_t>(rest_port), "localhost",
                                       static_cast<uint32_t>(cred_port));
                Answer("connected " +
                       std::to_string(library_.ConnectServer(user.c_str(), kPassword)));
            } else if (command == "open") {
                uint32_t count = 0;
                words >> count;
                Answer("opened " + std::to_string(Open(count)));
            } else if (command == "drain") {
                std::string mode;
                words >> mode;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    mode_ = mode == "can" ? 1 : mode == "fd" ? 2 : 0;
                }
                mode_changed_.notify_all();
                Answer("ok");
            } else if (command == "reset") {
                std::lock_guard<std::mutex> guard(lock_);
                stats_.frames = stats_.out_of_order = stats_.gaps = stats_.last_receive_us = 0;
                stats_.latency.Clear();
                stats_.next_seq.assign(channels_.size(), 0);
                Answer("ok");
            } else if (command == "count") {
                uint64_t frames, last;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    frames = stats_.frames;
                    last = stats_.last_receive_us;
                }
                rusage usage{};
                getrusage(RUSAGE_SELF, &usage);
                Answer(std::to_string(frames) + " " + std::to_string(last) + " " +
                       std::to_string(CpuMicros()) + " " +
                       std::to_string(usage.ru_nvcsw + usage.ru_nivcsw));
            } else if (command == "report") {
                std::lock_guard<std::mutex> guard(lock_);
                char text[256];
                std::snprintf(
                    text, sizeof text,
                    "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64,
                    stats_.frames, stats_.last_receive_us, stats_.gaps, stats_.out_of_order,
                    stats_.latency.Percentile(0.5), stats_.latency.Percentile(0.99));
                Answer(text);
            } else if (command == "quit") {
                break;
            }
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        mode_changed_.notify_all();
        drain.join();
        library_.DisconnectServer();
        Answer("bye");
        return 0;
    }

private:
    void Answer(const std::string& text) {
        std::fprintf(answers_, "%s\n", text.c_str());
        std::fflush(answers_);
    }

    static uint64_t CpuMicros() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000ULL +
               static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }

    // Devices 0 .. count-1 open with both channels started; the others closed.
    uint32_t Open(uint32_t count) {
        while (devices_.size() > count) {
            library_.CloseDevice(devices_.back());
            devices_.pop_back();
        }
        std::vector<uint32_t> channels;
        for (uint32_t device = 0; device < count; ++device) {
            if (device == devices_.size()) {
                uint32_t handle = library_.OpenDevice(kDeviceType, device, 0);
                if (handle == 0) {
                    return device;
                }
                devices_.push_back(handle);
            }
            for (uint32_t channel = 0; channel < kChannels; ++channel) {
                uint32_t channel_handle = library_.InitCAN(devices_[device], channel, nullptr);
                library_.StartCAN(channel_handle);
                channels.push_back(channel_handle);
            }
        }
        std::lock_guard<std::mutex> guard(lock_);
        channels_ = channels;
        ++generation_;
        stats_.next_seq.assign(channels_.size(), 0);
        return count;
    }

    // Sweeps every channel with wait 0, as a polling host does; a sweep that found nothing
    // sleeps a millisecond so that the host does not spin while no frame comes.
    void Drain() {
        std::vector<CanReceiveRecord> classic(kHostBatch);
        std::vector<CanFdReceiveRecord> fd(kHostBatch);
        std::vector<uint32_t> channels;
        uint64_t generation = 0;
        while (!stop_) {
            int mode;
            {
                std::unique_lock<std::mutex> guard(lock_);
                // Switched off (the idle stream): no wake-ups of the host's own.
                mode_changed_.wait(guard, [this] { return mode_ != 0 || stop_; });
                mode = mode_;
                if (generation != generation_) {
                    channels = channels_;
                    generation = generation_;
                }
            }
            uint64_t swept = 0;
            for (size_t slot = 0; slot < channels.size(); ++slot) {
                for (;;) {
                    uint32_t got = 0;
                    if (mode == 1) {
                        got = library_.Receive(channels[slot], classic.data(), kHostBatch, 0);
                        Count(slot, classic.data(), got);
                    } else {
                        got = library_.ReceiveFD(channels[slot], fd.data(), kHostBatch, 0);
                        Count(slot, fd.data(), got);
                    }
                    swept += got;
                    if (got < kHostBatch) {
                        break;
                    }
                }
            }
            if (swept == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    template <typename Record>
    void Count(size_t slot, const Record* records, uint32_t count) {
        if (count == 0) {
            return;
        }
        uint64_t now = NowMicros();
        std::lock_guard<std::mutex> guard(lock_);
        uint32_t& next = stats_.next_seq[slot];
        uint64_t previous_stamp = 0;
        uint64_t run = 0;
        for (uint32_t index = 0; index < count; ++index) {
            const auto& frame = records[index].frame;
            uint32_t seq = frame.can_id & 0x1FFFFFFFU;
            if (seq < next) {
                ++stats_.out_of_order;
            } else {
                stats_.gaps += seq - next;
                next = seq + 1;
            }
            uint64_t stamp;
            std::memcpy(&stamp, frame.data, sizeof stamp);
            // Frames of one package share their stamp: count runs, not single frames.
            if (stamp != previous_stamp && run > 0) {
                stats_.latency.Add(now > previous_stamp ? now - previous_stamp : 0, run);
                run = 0;
            }
            previous_stamp = stamp;
            ++run;
        }
        stats_.latency.Add(now > previous_stamp ? now - previous_stamp : 0, run);
        stats_.frames += count;
        stats_.last_receive_us = now;
    }

    tarncloud::ExportTable library_;
    FILE* answers_ = nullptr;
    std::mutex lock_;
    std::condition_variable mode_changed_;
    int mode_ = 0;
    std::vector<uint32_t> devices_;   // open device handles, by device index
    std::vector<uint32_t> channels_;  // device-major: device * 2 + channel
    uint64_t generation_ = 0;
    HostStats stats_;
    std::atomic<bool> stop_{false};
};

// =================================================================================================
// The parent: broker, emulator, mosquitto_sub, publishers, and the host as a child.
// =================================================================================================

struct Options {
    double seconds = 5;
    double idle_seconds = 20;
    int repeat = 3;
    uint32_t devices = 100;
    int pin = -1;
    std::vector<std::string> streams{"kind1", "kind4", "paced", "idle", "devices", "devices-full"};
    std::vector<std::string> transports{"plain", "tls"};
};

pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int cpu,
            int cpu_count, int stderr_fd = -1) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Should the benchmark die outright, its children go with it. (The signal follows the
        // forking thread; every child is started from the main thread, which lives to the end.)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        PinTo(cpu, cpu_count);
        if (stdin_fd >= 0) {
            dup2(stdin_fd, 0);
        }
        if (stdout_fd >= 0) {
            dup2(stdout_fd, 1);
        }
        if (stderr_fd >= 0) {
            dup2(stderr_fd, 2);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void StopChild(pid_t* pid) {
    if (*pid > 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
    }
}

void PutBe(uint8_t* out, uint64_t value, int bytes) {
    for (int index = bytes - 1; index >= 0; --index) {
        out[index] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Builds the packages of one device channel. Serials and first record times go on across
// streams (the library remembers the last serial and 1000 repeat keys per device): channel c
// uses serials of parity c and first times k * 2 + c, so no two packages of a device clash.
class ChannelGateway {
public:
    ChannelGateway(const std::string& user, uint32_t device, uint8_t channel)
        : device_(device), channel_(channel) {
        topic_ = RawTopic(user, device);
    }

    const std::string& topic() const { return topic_; }
    void StartStream() { seq_ = 0; }
    uint64_t frames() const { return seq_; }

    // The next package of `kind` (1 or 4), publish time stamped into every frame.
    const std::vector<uint8_t>& Next(uint8_t kind) {
        const bool fd = kind == 4;
        const uint32_t count = fd ? kFdPerPackage : kClassicPerPackage;
        const uint32_t record_size = fd ? 80 : 20;
        const uint32_t body_len = (fd ? 0 : 8) + count * record_size;
        package_.assign(4 + 16 + body_len + 2, 0);
        uint8_t* out = package_.data();
        uint32_t first_time = static_cast<uint32_t>(packages_ * 2 + channel_);
        out[4] = static_cast<uint8_t>(first_time);  // serial: parity of the channel
        out[6] = kind;
        PutBe(out + 8, 1, 4);
        PutBe(out + 16, body_len, 4);
        uint8_t* body = out + 20;
        uint64_t stamp = NowMicros();
        if (!fd) {
            PutBe(body, stamp / 1000, 8);
            uint8_t* record = body + 8;
            for (uint32_t index = 0; index < count; ++index, record += 20) {
                PutBe(record, index == 0 ? first_time : first_time + index, 4);
                PutBe(record + 4, seq_++, 4);
                PutBe(record + 8, 0x0040, 2);  // extended identifier
                record[10] = channel_;
                record[11] = 8;
                std::memcpy(record + 12, &stamp, 8);
            }
        } else {
            uint8_t* record = body;
            for (uint32_t index = 0; index < count; ++index, record += 80) {
                PutBe(record, index == 0 ? first_time : stamp + index, 8);
                PutBe(record + 8, seq_++, 4);
                PutBe(record + 12, 0x0010 | 0x0040 | 0x0100, 2);  // FD, extended, BRS
                record[14] = channel_;
                record[15] = 64;
                std::memcpy(record + 16, &stamp, 8);
            }
        }
        uint16_t crc = datapath::Crc16(out + 4, static_cast<uint16_t>(body_len + 16));
        PutBe(out + 20 + body_len, crc, 2);
        ++packages_;
        return package_;
    }

private:
    uint32_t device_;
    uint8_t channel_;
    std::string topic_;
    uint64_t packages_ = 0;
    uint32_t seq_ = 0;
    std::vector<uint8_t> package_;
};

// mosquitto_sub on every raw topic of the user's devices; its lines ("%U %l") are counted here.
// With a CA file it connects over TLS and verifies the broker against that CA.
class Reference {
public:
    bool Start(uint16_t port, int cpu, const std::string& user, const std::string& ca_file) {
        argv_ = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1"};
        argv_.insert(argv_.end(), {"-i", "bench-ref-" + user, "-t", "/d2s/" + user + "/+/+/raw"});
        argv_.insert(argv_.end(), {"-F", "%U %l"});
        if (!ca_file.empty()) {
            argv_.insert(argv_.end(), {"--cafile", ca_file});
        }
        cpu_ = cpu;
        return Launch();
    }
    ~Reference() { Stop(); }

    // Over TLS mosquitto_sub gives up when the broker vanishes without closing its sessions:
    // started again then.
    bool KeepRunning() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            return true;
        }
        pid_ = -1;
        Stop();
        return Launch();
    }
    void Reset(uint32_t frames_per_message) {
        std::lock_guard<std::mutex> guard(lock_);
        messages_ = 0;
        last_us_ = 0;
        frames_per_message_ = frames_per_message;
    }
    void Snapshot(uint64_t* frames, uint64_t* last_us) {
        std::lock_guard<std::mutex> guard(lock_);
        *frames = messages_ * frames_per_message_;
        *last_us = last_us_;
    }

private:
    bool Launch() {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) {
            return false;
        }
        // Its complaint when the broker vanishes is expected in the outage stream.
        int quiet = open("/dev/null", O_WRONLY);
        pid_ = Spawn(argv_, -1, pipe_fds[1], cpu_, 1, quiet);
        close(quiet);
        close(pipe_fds[1]);
        read_fd_ = pipe_fds[0];
        reader_ = std::thread([this] { Read(); });
        return pid_ > 0;
    }

    void Stop() {
        StopChild(&pid_);
        if (reader_.joinable()) {
            reader_.join();
        }
        if (read_fd_ >= 0) {
            close(read_fd_);
            read_fd_ = -1;
        }
    }

    void Read() {
        LineReader lines(read_fd_);
        std::string line;
        while (lines.Next(&line)) {
            uint64_t seconds = 0, nanos = 0;
            if (std::sscanf(line.c_str(), "%" SCNu64 ".%" SCNu64, &seconds, &nanos) != 2) {
                continue;
            }
            std::lock_guard<std::mutex> guard(lock_);
            ++messages_;
            last_us_ = seconds * 1000000ULL + nanos / 1000;
        }
    }

    std::vector<std::string> argv_;
    int cpu_ = -1;
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    uint64_t messages_ = 0;
    uint64_t last_us_ = 0;
    uint32_t frames_per_message_ = 1;
};

class HostProcess {
public:
    bool Start(const std::string& program, const std::string& folder, int cpu) {
        int to_host[2], from_host[2];
        if (pipe(to_host) != 0 || pipe(from_host) != 0) {
            return false;
        }
        setenv("TARN_BENCH_HOST", folder.c_str(), 1);
        pid_ = Spawn({program}, to_host[0], from_host[1], cpu, 2);
        unsetenv("TARN_BENCH_HOST");
        close(to_host[0]);
        close(from_host[1]);
        commands_ = fdopen(to_host[1], "w");
        reader_ = std::make_unique<LineReader>(from_host[0]);
        return pid_ > 0 && commands_ != nullptr;
    }
    // The end of its command pipe ends the host; one that does not end within 10 s (stuck in
    // a library call) is killed.
    ~HostProcess() {
        if (commands_ != nullptr) {
            std::fclose(commands_);
        }
        if (pid_ <= 0) {
            return;
        }
        for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        StopChild(&pid_);
    }
    std::string Ask(const std::string& command) {
        std::string answer;
        if (commands_ == nullptr || std::fprintf(commands_, "%s\n", command.c_str()) < 0 ||
            std::fflush(commands_) != 0 || !reader_->Next(&answer)) {
            throw BenchFailure("host did not answer " + command);
        }
        return answer;
    }

private:
    pid_t pid_ = -1;
    FILE* commands_ = nullptr;
    std::unique_ptr<LineReader> reader_;
};

struct StreamFigures {
    double published_rate = 0;  // frames/s offered by the publishers
    uint64_t published = 0;
    double host_rate = 0;
    uint64_t host_lost = 0;
    uint64_t host_out_of_order = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double host_cpu = 0;  // % of one core
    double sub_rate = 0;
    uint64_t sub_lost = 0;
    double wakeups = 0;    // context switches of the host process per second (idle, outage)
    double recover_s = 0;  // outage: from the broker's restart to frames flowing again
};

// One way for the session to reach the broker: its own account (so that its streams' topics are
// apart from the other transport's), a host from a folder of its own whose config.ini sets
// mqtt_tls, mosquitto_sub on the same listener, and the gateways of its devices.
struct Side {
    std::string transport;  // "plain" or "tls"
    std::string user;
    HostProcess host;
    Reference reference;
    uint32_t opened = 0;                                    // devices its host has open
    std::vector<std::unique_ptr<ChannelGateway>> gateways;  // device-major: device * 2 + channel
    double capacity = 0;                                    // the kind-1 rate its host last reached
};

const char* const kStreams[] = {"kind1",  "kind4",   "paced",       "idle",
                                "outage", "devices", "devices-full"};

class Bench {
public:
    explicit Bench(const Options& options) : options_(options) {}

    int Run() {
        try {
            return RunStreams();
        } catch (const std::exception& failure) {  // a BenchFailure, or the file system's
            std::fprintf(stderr, "receive_e2e_bench: %s\n", failure.what());
            Finish();
            return 1;
        }
    }

    // Stream and transport names checked before anything starts.
    static bool Known(const Options& options) {
        for (const std::string& stream : options.streams) {
            if (std::find(std::begin(kStreams), std::end(kStreams), stream) == std::end(kStreams)) {
                std::fprintf(stderr, "unknown stream %s\n", stream.c_str());
                return false;
            }
        }
        for (const std::string& transport : options.transports) {
            if (transport != "plain" && transport != "tls") {
                std::fprintf(stderr, "unknown transport %s (plain, tls)\n", transport.c_str());
                return false;
            }
        }
        return !options.streams.empty() && !options.transports.empty();
    }

private:
    int RunStreams() {
        if (!Prepare()) {
            Finish();
            return 1;
        }
        // Each stream over every transport in turn, so that both meet the same machine.
        std::map<std::string, std::vector<StreamFigures>> results;
        for (int round = 0; round < options_.repeat; ++round) {
            for (const std::string& stream : options_.streams) {
                for (const std::unique_ptr<Side>& side : sides_) {
                    StreamFigures figures = RunStream(*side, stream);
                    std::string name = stream + " " + side->transport;
                    PrintRow("run " + std::to_string(round + 1) + " " + name, figures);
                    results[name].push_back(figures);
                }
            }
        }
        std::printf("\nmedians of %d runs:\n", options_.repeat);
        PrintHeader();
        for (const std::string& stream : options_.streams) {
            for (const std::unique_ptr<Side>& side : sides_) {
                std::string name = stream + " " + side->transport;
                PrintRow(name, Median(results[name]));
            }
        }
        if (sides_.size() > 1) {
            PrintComparison(results);
        }
        Finish();
        return 0;
    }

    StreamFigures RunStream(Side& side, const std::string& stream) {
        if (stream == "kind1") {
            StreamFigures figures = Stream(side, 1, 1, 0);
            side.capacity = figures.host_rate;
            return figures;
        }
        if (stream == "kind4") {
            return Stream(side, 4, 1, 0);
        }
        if (stream == "paced") {
            return Stream(side, 1, 1, PacedRate(side.capacity));
        }
        if (stream == "idle") {
            return Idle(side);
        }
        if (stream == "outage") {
            return Outage(side);
        }
        if (stream == "devices") {
            return Stream(side, 1, options_.devices, PacedRate(side.capacity));
        }
        return Stream(side, 1, options_.devices, 0);  // devices-full
    }

    // Half the measured capacity of kind 1, as packages per second over all channels.
    double PacedRate(double capacity) const {
        if (capacity <= 0) {
            capacity = 2e6;
        }
        return capacity / 2 / kClassicPerPackage;
    }

    bool Prepare() {
        char folder_template[] = "/tmp/tarn_rxbench_XXXXXX";
        if (mkdtemp(folder_template) == nullptr) {
            return false;
        }
        folder_ = folder_template;
        const uint32_t devices = std::max<uint32_t>(options_.devices, 1);
        for (const std::string& transport : options_.transports) {
            auto side = std::make_unique<Side>();
            side->transport = transport;
            side->user = transport == "tls" ? "bench-tls" : "bench";
            for (uint32_t device = 0; device < devices; ++device) {
                for (uint8_t channel = 0; channel < kChannels; ++channel) {
                    side->gateways.push_back(
                        std::make_unique<ChannelGateway>(side->user, device, channel));
                }
            }
            sides_.push_back(std::move(side));
        }
        WriteAccounts(devices);

        broker_port_ = loopback::FreePort();
        do {
            broker_tls_port_ = loopback::FreePort();
        } while (broker_tls_port_ == broker_port_);

        // The emulator first: its throwaway CA and server certificate serve the broker's TLS
        // listener too.
        std::string emulator =
            std::string("/usr/bin/python3 ") + TARN_SOURCE_DIR + "/tools/emulator/tarn_emulator.py";
        std::string start = emulator + " start --dir " + folder_ + "/emu --accounts " + folder_ +
                            "/accounts.json --mqtt-reply-port " + std::to_string(broker_port_) +
                            " --mqtt-reply-tls-port " + std::to_string(broker_tls_port_) +
                            " --watch-pid " + std::to_string(getpid()) + " >/dev/null";
        if (std::system(start.c_str()) != 0) {
            std::fprintf(stderr, "emulator did not start\n");
            return false;
        }
        emulator_stop_ = emulator + " stop --dir " + folder_ + "/emu >/dev/null 2>&1";
        std::ifstream state_file(folder_ + "/emu/state.json");
        std::stringstream state;
        state << state_file.rdbuf();
        int rest_port = JsonInt(state.str(), "rest_port");
        int cred_port = JsonInt(state.str(), "cred_port");
        const std::string ca_file = folder_ + "/emu/ca.pem";

        // Started as root, mosquitto would drop to its own user, who cannot read the key.
        const passwd* account = getpwuid(getuid());
        std::ofstream(folder_ + "/mosquitto.conf")
            << "allow_anonymous true\npersistence false\nlog_dest none\n"
            << "user " << (account != nullptr ? account->pw_name : "root") << "\n"
            << "listener " << broker_port_ << " 127.0.0.1\n"
            << "listener " << broker_tls_port_ << " 127.0.0.1\n"
            << "certfile " << folder_ << "/emu/server.pem\n"
            << "keyfile " << folder_ << "/emu/server.key\n";
        if (!StartBroker()) {
            std::fprintf(stderr, "mosquitto did not start\n");
            return false;
        }

        for (const std::unique_ptr<Side>& side : sides_) {
            const bool tls = side->transport == "tls";
            const std::string host_folder = folder_ + "/" + side->transport;
            std::filesystem::create_directory(host_folder);
            std::filesystem::copy_file("/proc/self/exe", host_folder + "/host");
            chmod((host_folder + "/host").c_str(), 0700);
            std::filesystem::copy_file(TARN_SHARED_LIBRARY, host_folder + "/libTarnCloud.so");
            std::ofstream(host_folder + "/config.ini")
                << "[TarnCloud]\nprotocol=https\ncafile=" << ca_file
                << "\nmqtt_tls=" << (tls ? 1 : 0) << "\n";
            if (!side->reference.Start(tls ? broker_tls_port_ : broker_port_, Cpu(3), side->user,
                                       tls ? ca_file : "")) {
                return false;
            }
            if (!side->host.Start(host_folder + "/host", host_folder, Cpu(0))) {
                return false;
            }
            std::string connected = side->host.Ask("connect " + std::to_string(rest_port) + " " +
                                                   std::to_string(cred_port) + " " + side->user);
            if (connected != "connected 0") {
                std::fprintf(stderr, "%s host: %s\n", side->transport.c_str(), connected.c_str());
                return false;
            }
        }
        std::printf("broker 127.0.0.1:%u (TLS :%u), host folders in %s, %u CPUs\n", broker_port_,
                    broker_tls_port_, folder_.c_str(), std::thread::hardware_concurrency());
        PrintHeader();
        return true;
    }

    // Hosts and references end first, while the broker still serves them.
    void Finish() {
        sides_.clear();
        if (!emulator_stop_.empty() && std::system(emulator_stop_.c_str()) != 0) {
            std::fprintf(stderr, "emulator stop failed\n");
        }
        StopChild(&broker_pid_);
        std::error_code ignored;
        if (!folder_.empty() && std::getenv("TARN_BENCH_KEEP") == nullptr) {
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    int Cpu(int offset) const { return options_.pin < 0 ? -1 : options_.pin + offset; }

    static int JsonInt(const std::string& text, const std::string& key) {
        size_t at = text.find("\"" + key + "\"");
        if (at == std::string::npos) {
            return 0;
        }
        at = text.find(':', at);
        return std::atoi(text.c_str() + at + 1);
    }

    void WriteAccounts(uint32_t devices) {
        std::ofstream file(folder_ + "/accounts.json");
        file << "{\"accounts\": [";
        for (size_t index = 0; index < sides_.size(); ++index) {
            const std::string& user = sides_[index]->user;
            file << (index > 0 ? "," : "") << "{\"username\": \"" << user << "\", \"password\": \""
                 << kPassword << "\", \"owner\": \"" << user << "\", \"devices\": [";
            for (uint32_t device = 0; device < devices; ++device) {
                file << (device > 0 ? "," : "") << "{\"devtype\": \"can-common\", \"devid\": \""
                     << DeviceId(device) << "\", \"devname\": \"bench\", \"owner\": \"" << user
                     << "\", \"model\": \"TG-200C\", \"FwVer\": \"V2.01\", \"HwVer\": \"V1.10\", "
                     << "\"Serial\": \"S" << device << "\", \"status\": 0, \"GpsEnable\": 0, "
                     << "\"enable\": 1, \"CANInfo\": {\"CAN0\": {\"Enable\": 1, \"Type\": 1, "
                     << "\"IsUpload\": 1, \"IsDowload\": 1}, \"CAN1\": {\"Enable\": 1, \"Type\": "
                     << "1, \"IsUpload\": 1, \"IsDowload\": 1}}}";
            }
            file << "]}";
        }
        file << "]}\n";
    }

    void OpenDevices(Side& side, uint32_t count) {
        if (count == side.opened) {
            return;
        }
        std::string answer = side.host.Ask("open " + std::to_string(count));
        if (answer != "opened " + std::to_string(count)) {
            throw BenchFailure(side.transport + " host: " + answer);
        }
        side.opened = count;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // subscriptions settle
    }

    // One stream: `devices` devices with both channels, kind 1 or 4; rate 0 is full rate, else
    // packages per second over all channels.
    StreamFigures Stream(Side& side, uint8_t kind, uint32_t devices, double rate) {
        OpenDevices(side, devices);
        const uint32_t per_package = kind == 4 ? kFdPerPackage : kClassicPerPackage;
        side.host.Ask(kind == 4 ? "drain fd" : "drain can");
        side.host.Ask("reset");
        side.reference.Reset(per_package);
        const uint32_t channels = devices * kChannels;
        for (uint32_t slot = 0; slot < channels; ++slot) {
            side.gateways[slot]->StartStream();
        }

        // One publisher connection per channel of a single device; four connections share the
        // channels of many devices.
        const uint32_t connections = devices == 1 ? kChannels : 4;
        std::vector<std::unique_ptr<stream_test::Publisher>> publishers;
        for (uint32_t index = 0; index < connections; ++index) {
            publishers.push_back(std::make_unique<stream_test::Publisher>());
            if (!publishers.back()->Connect(broker_port_,
                                            "bench-gateway-" + std::to_string(index))) {
                throw BenchFailure("publisher connect failed");
            }
        }
        uint64_t cpu_start = HostCpu(side, nullptr);
        const uint64_t start_us = NowMicros();
        const uint64_t end_us = start_us + static_cast<uint64_t>(options_.seconds * 1e6);
        std::atomic<uint64_t> publish_end_us{0};
        std::vector<std::thread> threads;
        for (uint32_t index = 0; index < connections; ++index) {
            threads.emplace_back([&, index] {
                PinTo(Cpu(4 + static_cast<int>(index % 2)), 1);
                stream_test::Publisher& publisher = *publishers[index];
                // Channels of this connection, in turn.
                std::vector<ChannelGateway*> mine;
                for (uint32_t slot = index; slot < channels; slot += connections) {
                    mine.push_back(side.gateways[slot].get());
                }
                const double interval_us =
                    rate > 0 ? 1e6 * connections / rate : 0;  // per package of this connection
                uint64_t sent = 0;
                for (;;) {
                    uint64_t now = NowMicros();
                    if (now >= end_us) {
                        break;
                    }
                    if (interval_us > 0) {
                        uint64_t due = start_us + static_cast<uint64_t>(sent * interval_us);
                        if (due > now) {
                            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
                            continue;
                        }
                    }
                    ChannelGateway* gateway = mine[sent % mine.size()];
                    const std::vector<uint8_t>& package = gateway->Next(kind);
                    if (!publisher.Publish(gateway->topic(), package.data(), package.size())) {
                        std::fprintf(stderr, "publish failed\n");
                        break;
                    }
                    ++sent;
                }
                publisher.Settle();
                uint64_t done = NowMicros();
                uint64_t previous = publish_end_us.load();
                while (done > previous && !publish_end_us.compare_exchange_weak(previous, done)) {
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }

        StreamFigures figures;
        for (uint32_t slot = 0; slot < channels; ++slot) {
            figures.published += side.gateways[slot]->frames();
        }
        figures.published_rate =
            static_cast<double>(figures.published) / Seconds(start_us, publish_end_us.load());

        // Wait until neither the host nor mosquitto_sub has taken a frame for a second.
        uint64_t host_frames = 0, host_last = 0, sub_frames = 0, sub_last = 0, cpu_end = 0;
        uint64_t quiet_since = NowMicros();
        uint64_t previous_host = ~0ULL, previous_sub = ~0ULL;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            uint64_t cpu_now = HostCpu(side, &host_frames);
            side.reference.Snapshot(&sub_frames, &sub_last);
            uint64_t now = NowMicros();
            if (host_frames != previous_host || sub_frames != previous_sub) {
                quiet_since = now;
                previous_host = host_frames;
                previous_sub = sub_frames;
                cpu_end = cpu_now;
                continue;
            }
            if (now - quiet_since > 1000000 ||
                (host_frames >= figures.published && sub_frames >= figures.published)) {
                break;
            }
        }
        if (cpu_end == 0) {
            cpu_end = HostCpu(side, nullptr);
        }
        std::istringstream report(side.host.Ask("report"));
        // The host's drain stops between its streams: its sweeps would only cost the other
        // transport's streams CPU.
        side.host.Ask("drain off");
        uint64_t gaps = 0, out_of_order = 0, p50 = 0, p99 = 0;
        report >> host_frames >> host_last >> gaps >> out_of_order >> p50 >> p99;
        figures.host_rate = Rate(host_frames, start_us, host_last);
        figures.host_lost = figures.published > host_frames ? figures.published - host_frames : 0;
        figures.host_out_of_order = out_of_order;
        figures.p50_ms = static_cast<double>(p50) / 1000;
        figures.p99_ms = static_cast<double>(p99) / 1000;
        figures.host_cpu = 100.0 * static_cast<double>(cpu_end - cpu_start) /
                           std::max<double>(1, static_cast<double>(host_last - start_us));
        figures.sub_rate = Rate(sub_frames, start_us, sub_last);
        figures.sub_lost = figures.published > sub_frames ? figures.published - sub_frames : 0;
        return figures;
    }

    // Starts the broker and waits until both its listeners accept.
    bool StartBroker() {
        // Quiet: as root it warns on every start that it should not run as root.
        int quiet = open("/dev/null", O_WRONLY);
        broker_pid_ =
            Spawn({"mosquitto", "-c", folder_ + "/mosquitto.conf"}, -1, quiet, Cpu(2), 1, quiet);
        close(quiet);
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (loopback::Accepts(broker_port_) && loopback::Accepts(broker_tls_port_)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The host's CPU and wake-ups while nothing happens for idle_seconds.
    StreamFigures Quiet(Side& side) {
        uint64_t switches_start = 0, switches_end = 0;
        uint64_t cpu_start = HostCpu(side, nullptr, &switches_start);
        uint64_t start_us = NowMicros();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<int64_t>(options_.idle_seconds * 1000)));
        uint64_t cpu_end = HostCpu(side, nullptr, &switches_end);
        double seconds = Seconds(start_us, NowMicros());
        StreamFigures figures;
        figures.host_cpu = 100.0 * static_cast<double>(cpu_end - cpu_start) / 1e6 / seconds;
        figures.wakeups = static_cast<double>(switches_end - switches_start) / seconds;
        return figures;
    }

    StreamFigures Idle(Side& side) {
        OpenDevices(side, 1);
        side.host.Ask("drain off");
        return Quiet(side);
    }

    // The broker goes away for idle_seconds while the session waits to reconnect; then it comes
    // back on the same ports, and the time until frames flow again is taken. The other
    // transports' sessions lost the broker too: they are waited for, so that their next
    // streams find them connected.
    StreamFigures Outage(Side& side) {
        OpenDevices(side, 1);
        side.host.Ask("drain off");
        StopChild(&broker_pid_);
        StreamFigures figures = Quiet(side);
        if (!StartBroker()) {
            throw BenchFailure("mosquitto did not start again");
        }
        uint64_t back_us = NowMicros();
        for (const std::unique_ptr<Side>& each : sides_) {
            if (!each->reference.KeepRunning()) {
                throw BenchFailure("mosquitto_sub did not start again");
            }
        }
        for (const std::unique_ptr<Side>& each : sides_) {
            double seconds = SecondsUntilFlowing(*each, back_us);
            if (seconds < 0) {
                throw BenchFailure(each->transport + ": no frames again after the outage");
            }
            if (each.get() == &side) {
                figures.recover_s = seconds;
            }
        }
        return figures;
    }

    // Publishes a package to the side's first device every 100 ms until its host has taken a
    // frame, and its mosquitto_sub too. The seconds from since_us until the host had one, or -1
    // when either has none after 300 s.
    double SecondsUntilFlowing(Side& side, uint64_t since_us) {
        OpenDevices(side, std::max<uint32_t>(side.opened, 1));
        side.host.Ask("drain can");
        side.host.Ask("reset");
        side.reference.Reset(kClassicPerPackage);
        stream_test::Publisher gateway;
        double host_seconds = -1;
        uint64_t sub_frames = 0, sub_last = 0;
        if (gateway.Connect(broker_port_, "bench-gateway-outage")) {
            ChannelGateway& first = *side.gateways[0];
            first.StartStream();
            while ((host_seconds < 0 || sub_frames == 0) && NowMicros() - since_us < 300000000ULL) {
                const std::vector<uint8_t>& package = first.Next(1);
                gateway.Publish(first.topic(), package.data(), package.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                uint64_t frames = 0;
                HostCpu(side, &frames);
                if (frames > 0 && host_seconds < 0) {
                    host_seconds = Seconds(since_us, NowMicros());
                }
                side.reference.Snapshot(&sub_frames, &sub_last);
            }
        }
        side.host.Ask("drain off");
        return sub_frames > 0 ? host_seconds : -1;
    }

    uint64_t HostCpu(Side& side, uint64_t* frames, uint64_t* switches = nullptr) {
        std::istringstream answer(side.host.Ask("count"));
        uint64_t received = 0, last = 0, cpu = 0, context_switches = 0;
        answer >> received >> last >> cpu >> context_switches;
        if (frames != nullptr) {
            *frames = received;
        }
        if (switches != nullptr) {
            *switches = context_switches;
        }
        return cpu;
    }

    static void PrintHeader() {
        std::printf("%-26s %9s %9s %9s %6s %10s %6s %8s %8s %7s %9s %7s %7s\n", "stream", "offered",
                    "host", "mosq_sub", "ratio", "host_lost", "(oo)", "p50_ms", "p99_ms", "cpu_%",
                    "sub_lost", "wake/s", "back_s");
        std::printf("%-26s %9s %9s %9s\n", "", "Mfr/s", "Mfr/s", "Mfr/s");
    }

    static void PrintRow(const std::string& name, const StreamFigures& f) {
        double ratio = f.sub_rate > 0 ? f.host_rate / f.sub_rate : 0;
        std::printf("%-26s %9.3f %9.3f %9.3f %6.2f %10" PRIu64 " %6" PRIu64
                    " %8.2f %8.2f %7.2f %9" PRIu64 " %7.0f %7.1f\n",
                    name.c_str(), f.published_rate / 1e6, f.host_rate / 1e6, f.sub_rate / 1e6,
                    ratio, f.host_lost, f.host_out_of_order, f.p50_ms, f.p99_ms, f.host_cpu,
                    f.sub_lost, f.wakeups, f.recover_s);
        std::fflush(stdout);
    }

    // TLS beside plain, from the medians: what each receiver keeps of its plain rate, and the
    // host's CPU per million frames it took (or its CPU alone, for the streams without frames).
    void PrintComparison(const std::map<std::string, std::vector<StreamFigures>>& results) const {
        std::printf("\ntls / plain (medians):\n%-14s %9s %9s %18s\n", "stream", "host", "mosq_sub",
                    "host cpu_%/Mfr/s");
        for (const std::string& stream : options_.streams) {
            StreamFigures plain = Median(results.at(stream + " plain"));
            StreamFigures tls = Median(results.at(stream + " tls"));
            if (plain.host_rate > 0 && plain.sub_rate > 0) {
                std::printf("%-14s %9.2f %9.2f %8.2f -> %6.2f\n", stream.c_str(),
                            tls.host_rate / plain.host_rate, tls.sub_rate / plain.sub_rate,
                            plain.host_cpu / (plain.host_rate / 1e6),
                            tls.host_cpu / std::max(tls.host_rate / 1e6, 1e-9));
            } else {
                std::printf("%-14s %9s %9s %8.2f -> %6.2f (cpu_%%)\n", stream.c_str(), "", "",
                            plain.host_cpu, tls.host_cpu);
            }
        }
    }

    template <typename Field>
    static double MedianOf(std::vector<StreamFigures> runs, Field field) {
        std::vector<double> values;
        for (const StreamFigures& run : runs) {
            values.push_back(static_cast<double>(run.*field));
        }
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }

    // Each figure's median over the runs; the ratio is recomputed from the median rates only
    // for display, the per-run rows show each run's own ratio.
    static StreamFigures Median(const std::vector<StreamFigures>& runs) {
        StreamFigures median;
        median.published_rate = MedianOf(runs, &StreamFigures::published_rate);
        median.published = static_cast<uint64_t>(MedianOf(runs, &StreamFigures::published));
        median.host_rate = MedianOf(runs, &StreamFigures::host_rate);
        median.host_lost = static_cast<uint64_t>(MedianOf(runs, &StreamFigures::host_lost));
        median.host_out_of_order =
            static_cast<uint64_t>(MedianOf(runs, &StreamFigures::host_out_of_order));
        median.p50_ms = MedianOf(runs, &StreamFigures::p50_ms);
        median.p99_ms = MedianOf(runs, &StreamFigures::p99_ms);
        median.host_cpu = MedianOf(runs, &StreamFigures::host_cpu);
        median.sub_rate = MedianOf(runs, &StreamFigures::sub_rate);
        median.sub_lost = static_cast<uint64_t>(MedianOf(runs, &StreamFigures::sub_lost));
        median.wakeups = MedianOf(runs, &StreamFigures::wakeups);
        median.recover_s = MedianOf(runs, &StreamFigures::recover_s);
        return median;
    }

    Options options_;
    std::string folder_;
    std::string emulator_stop_;
    uint16_t broker_port_ = 0;      // plain: the publishers, and the plain transport
    uint16_t broker_tls_port_ = 0;  // TLS, with the emulator's certificate
    pid_t broker_pid_ = -1;
    std::vector<std::unique_ptr<Side>> sides_;
};

std::vector<std::string> CommaList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        items.push_back(item);
    }
    return items;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int index = 1; index + 1 < argc; index += 2) {
        std::string name = argv[index];
        std::string value = argv[index + 1];
        if (name == "--seconds") {
            options.seconds = std::atof(value.c_str());
        } else if (name == "--idle-seconds") {
            options.idle_seconds = std::atof(value.c_str());
        } else if (name == "--repeat") {
            options.repeat = std::max(1, std::atoi(value.c_str()));
        } else if (name == "--devices") {
            options.devices = static_cast<uint32_t>(std::max(1, std::atoi(value.c_str())));
        } else if (name == "--pin") {
            options.pin = std::atoi(value.c_str());
        } else if (name == "--streams") {
            options.streams = CommaList(value);
        } else if (name == "--transports") {
            options.transports = CommaList(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (const char* folder = std::getenv("TARN_BENCH_HOST")) {
        return Host().Run(folder);
    }
    Options options = ParseOptions(argc, argv);
    if (!Bench::Known(options)) {
        return 2;
    }
    return Bench(options).Run();
}

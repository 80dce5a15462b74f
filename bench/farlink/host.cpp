#include "farlink/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "farlink/lines.h"
#include "farlink/measure.h"
#include "tarncloud_exports.h"

namespace farlink {
namespace {

constexpr uint32_t kDeviceType = 41;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBatch = 4000;

uint64_t Monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// The longest of many durations, kept from several threads.
class Longest {
public:
    void Add(uint64_t us) {
        uint64_t seen = most_.load();
        while (us > seen && !most_.compare_exchange_weak(seen, us)) {
        }
    }
    uint64_t Get() const { return most_.load(); }
    void Clear() { most_ = 0; }

private:
    std::atomic<uint64_t> most_{0};
};

// Times one export call.
template <typename Call>
auto Timed(Longest* longest, Call call) {
    uint64_t start = Monotonic();
    auto result = call();
    longest->Add(Monotonic() - start);
    return result;
}

CanTransmitRecord Frame(uint32_t id) {
    CanTransmitRecord record{};
    record.frame.can_id = (id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    record.frame.can_dlc = 8;
    uint64_t stamp = NowRealMicros();
    std::memcpy(record.frame.data, &stamp, sizeof stamp);
    return record;
}

class Host {
public:
    int Run(const std::string& folder) {
        // The answers keep the pipe to themselves: the library's diagnostics on standard output
        // go nowhere.
        answers_ = fdopen(dup(1), "w");
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
        if (answers_ == nullptr || !Load(folder + "/libTarnCloud.so")) {
            return 1;
        }
        LineReader commands(0);
        std::string line;
        while (commands.Next(&line)) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            if (command == "connect") {
                uint32_t rest = 0, cred = 0;
                std::string user, password;
                words >> rest >> cred >> user >> password;
                api_.SetServerInfo("127.0.0.1", rest, "127.0.0.1", cred);
                uint64_t start = Monotonic();
                int32_t result = api_.ConnectServer(user.c_str(), password.c_str());
                Answer("connect %d %" PRIu64, result, Monotonic() - start);
            } else if (command == "open") {
                uint32_t count = 0, threads = 1;
                words >> count >> threads;
                Open(count, threads);
            } else if (command == "close") {
                uint32_t threads = 1;
                words >> threads;
                Close(threads);
            } else if (command == "transmit") {
                uint32_t threads = 1, frames = 1;
                int32_t probe_wait_ms = 0;
                double seconds = 1;
                words >> threads >> frames >> seconds >> probe_wait_ms;
                Transmit(threads, frames, seconds, probe_wait_ms);
            } else if (command == "watch") {
                std::string mode, tick;
                words >> mode >> tick;
                Watch(mode == "on", tick == "tick");
                Answer("ok");
            } else if (command == "mark") {
                uint64_t stamp = 0;
                words >> stamp;
                std::lock_guard<std::mutex> guard(lock_);
                mark_stamp_ = stamp;
                first_after_mark_ = 0;
                Answer("ok");
            } else if (command == "report") {
                Report();
            } else if (command == "calls") {
                double seconds = 0;
                uint32_t first_id = 0;
                std::string file;
                words >> seconds >> first_id >> file;
                Calls(seconds, first_id, file);
            } else if (command == "quit") {
                break;
            } else {
                Answer("error unknown command %s", command.c_str());
            }
        }
        Watch(false);
        uint64_t start = Monotonic();
        api_.DisconnectServer();
        Answer("bye %" PRIu64, Monotonic() - start);
        return 0;
    }

private:
    bool Load(const std::string& path) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return false;
        }
        const char* missing = nullptr;
        tarncloud::BindExports([handle](const char* name) { return dlsym(handle, name); }, &api_,
                               &missing);
        return missing == nullptr;
    }

    __attribute__((format(printf, 2, 3))) void Answer(const char* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(answers_, format, arguments);
        va_end(arguments);
        std::fputc('\n', answers_);
        std::fflush(answers_);
    }

    // Devices from the first not yet open to count-1, opened from `threads` threads at once
    // (thread t takes every t-th), then both channels of each started.
    void Open(uint32_t count, uint32_t threads) {
        Watch(false);
        const uint32_t first = static_cast<uint32_t>(devices_.size());
        const uint32_t wanted = count > first ? count - first : 0;
        threads = std::max<uint32_t>(1, std::min(threads, std::max<uint32_t>(wanted, 1)));
        std::vector<uint32_t> handles(wanted, 0);
        Longest longest;
        uint64_t start = Monotonic();
        RunThreads(threads, [&](uint32_t thread) {
            for (uint32_t slot = thread; slot < wanted; slot += threads) {
                handles[slot] =
                    Timed(&longest, [&] { return api_.OpenDevice(kDeviceType, first + slot, 0); });
            }
        });
        uint64_t took = Monotonic() - start;
        for (uint32_t handle : handles) {
            if (handle == 0) {
                break;  // the devices stay numbered by their place
            }
            devices_.push_back(handle);
            for (uint32_t channel = 0; channel < kChannels; ++channel) {
                uint32_t channel_handle = api_.InitCAN(handle, channel, nullptr);
                api_.StartCAN(channel_handle);
                channels_.push_back(channel_handle);
            }
        }
        Answer("open %zu %" PRIu64 " %" PRIu64, devices_.size(), took, longest.Get());
    }

    void Close(uint32_t threads) {
        Watch(false);
        const uint32_t count = static_cast<uint32_t>(devices_.size());
        threads = std::max<uint32_t>(1, std::min(threads, std::max<uint32_t>(count, 1)));
        Longest longest;
        std::atomic<uint32_t> closed{0};
        uint64_t start = Monotonic();
        RunThreads(threads, [&](uint32_t thread) {
            for (uint32_t device = thread; device < count; device += threads) {
                if (Timed(&longest, [&] { return api_.CloseDevice(devices_[device]); }) != 0) {
                    ++closed;
                }
            }
        });
        uint64_t took = Monotonic() - start;
        devices_.clear();
        channels_.clear();
        Answer("close %u %" PRIu64 " %" PRIu64, closed.load(), took, longest.Get());
    }

    void Transmit(uint32_t threads, uint32_t frames, double seconds, int32_t probe_wait_ms) {
        Watch(false);
        const uint32_t probe_slot = 2 * ((threads + 1) / 2);  // channel 0 of the next device
        if (threads == 0 || channels_.size() < threads || channels_.size() <= probe_slot) {
            Answer("error %zu channels open, %u needed", channels_.size(), probe_slot + 1);
            return;
        }
        std::atomic<uint64_t> calls{0}, frames_ok{0}, failed{0};
        std::atomic<uint64_t> probes{0};
        std::atomic<bool> done{false};
        Longest longest, probe_longest;
        const uint64_t end = Monotonic() + static_cast<uint64_t>(seconds * 1e6);
        std::thread probe([&] {
            std::vector<CanReceiveRecord> records(kBatch);
            while (!done) {
                Timed(&probe_longest, [&] {
                    return api_.Receive(channels_[probe_slot], records.data(), kBatch,
                                        probe_wait_ms);
                });
                ++probes;
                if (probe_wait_ms == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        RunThreads(threads, [&](uint32_t thread) {
            std::vector<CanTransmitRecord> batch(frames);
            uint32_t id = thread << 20;
            while (Monotonic() < end) {
                for (CanTransmitRecord& record : batch) {
                    record = Frame(id++);
                }
                uint32_t sent = Timed(&longest, [&] {
                    return api_.Transmit(channels_[thread], batch.data(), frames);
                });
                ++calls;
                frames_ok += sent;
                if (sent < frames) {
                    ++failed;
                }
            }
        });
        done = true;
        probe.join();
        Answer("transmit %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64,
               calls.load(), frames_ok.load(), failed.load(), longest.Get(), probes.load(),
               probe_longest.Get());
    }

    // One frame per call on channel 0 of device 0 for `seconds`, each call's outcome to file.
    void Calls(double seconds, uint32_t first_id, const std::string& file) {
        Watch(false);
        std::ofstream out(file);
        if (channels_.empty() || !out) {
            Answer("error no channel or no file");
            return;
        }
        uint64_t count = 0, failed = 0;
        const uint64_t end = Monotonic() + static_cast<uint64_t>(seconds * 1e6);
        for (uint32_t id = first_id; Monotonic() < end; ++id) {
            CanTransmitRecord record = Frame(id);
            uint64_t start = NowRealMicros();
            uint32_t sent = api_.Transmit(channels_[0], &record, 1);
            out << id << ' ' << sent << ' ' << start << ' ' << NowRealMicros() << '\n';
            ++count;
            failed += sent == 0 ? 1 : 0;
            if (sent == 0) {
                // A failed call may have failed at once: no busy loop while the link is away.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        out.close();
        Answer("calls %" PRIu64 " %" PRIu64, count, failed);
    }

    void Watch(bool on, bool tick = false) {
        if (watching_) {
            watching_ = false;
            for (std::thread& thread : watchers_) {
                thread.join();
            }
            watchers_.clear();
        }
        if (!on) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            frames_ = 0;
            latency_.Clear();
            mark_stamp_ = UINT64_MAX;
            first_after_mark_ = 0;
        }
        longest_rx_.Clear();
        longest_info_.Clear();
        longest_tx_.Clear();
        ticks_ = ticks_failed_ = 0;
        watching_ = true;
        watchers_.emplace_back([this] { Drain(); });
        watchers_.emplace_back([this] {
            while (watching_) {
                uint32_t state = 0;
                Timed(&longest_info_,
                      [&] { return api_.GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &state); });
                if (!channels_.empty()) {
                    Timed(&longest_info_, [&] { return api_.GetReceiveNum(channels_[0], 0); });
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        if (!tick) {
            return;
        }
        watchers_.emplace_back([this] {
            uint32_t id = 0x1F000000;
            while (watching_) {
                if (!channels_.empty()) {
                    CanTransmitRecord record = Frame(id++);
                    uint32_t sent = Timed(&longest_tx_,
                                          [&] { return api_.Transmit(channels_[0], &record, 1); });
                    ++ticks_;
                    ticks_failed_ += sent == 0 ? 1 : 0;
                }
                for (int slept = 0; slept < 250 && watching_; slept += 10) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }

    // Sweeps every channel with wait 0, as a polling host does; a sweep that found nothing
    // sleeps a millisecond.
    void Drain() {
        std::vector<CanReceiveRecord> records(kBatch);
        while (watching_) {
            uint64_t swept = 0;
            for (uint32_t channel : channels_) {
                for (;;) {
                    uint32_t got = Timed(&longest_rx_, [&] {
                        return api_.Receive(channel, records.data(), kBatch, 0);
                    });
                    Count(records.data(), got);
                    swept += got;
                    if (got < kBatch) {
                        break;
                    }
                }
            }
            if (swept == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    void Count(const CanReceiveRecord* records, uint32_t count) {
        if (count == 0) {
            return;
        }
        const uint64_t now = NowRealMicros();
        std::lock_guard<std::mutex> guard(lock_);
        for (uint32_t index = 0; index < count; ++index) {
            uint64_t stamp;
            std::memcpy(&stamp, records[index].frame.data, sizeof stamp);
            latency_.Add(now > stamp ? now - stamp : 0, 1);
            if (first_after_mark_ == 0 && stamp >= mark_stamp_) {
                first_after_mark_ = now;
            }
        }
        frames_ += count;
    }

    void Report() {
        std::lock_guard<std::mutex> guard(lock_);
        Answer("report %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
               " %" PRIu64 " %" PRIu64 " %" PRIu64,
               frames_, latency_.Percentile(0.5), latency_.Percentile(0.99), first_after_mark_,
               longest_rx_.Get(), longest_info_.Get(), longest_tx_.Get(), ticks_.load(),
               ticks_failed_.load());
    }

    template <typename Work>
    static void RunThreads(uint32_t count, Work work) {
        std::vector<std::thread> threads;
        for (uint32_t thread = 0; thread < count; ++thread) {
            threads.emplace_back([&work, thread] { work(thread); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    tarncloud::ExportTable api_;
    FILE* answers_ = nullptr;
    std::vector<uint32_t> devices_;
    std::vector<uint32_t> channels_;  // device-major: device * 2 + channel

    std::atomic<bool> watching_{false};
    std::vector<std::thread> watchers_;
    std::mutex lock_;
    uint64_t frames_ = 0;
    Histogram latency_;
    uint64_t mark_stamp_ = UINT64_MAX;
    uint64_t first_after_mark_ = 0;
    Longest longest_rx_, longest_info_, longest_tx_;
    std::atomic<uint64_t> ticks_{0}, ticks_failed_{0};
};

}  // namespace

int RunHost(const std::string& folder) { return Host().Run(folder); }

}  // namespace farlink

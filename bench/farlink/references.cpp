/*
 * Measures mosquitto and a lockstep publisher as yardsticks for the library. SubReference runs
 * mosquitto_sub with its output on a pipe; a reader thread decodes each line and adds to figures
 * that Reset, Mark and Snapshot share with it under one lock. MosquittoPubRate gives each
 * mosquitto_pub a feeder and a reader thread, coupled by their counts of lines fed and
 * acknowledged. LockstepRate uses an MqttPeer per thread instead. Both rate functions join their
 * threads before they throw, since destroying a joinable std::thread ends the program.
 */
#include "farlink/references.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "farlink/lines.h"
#include "farlink/mqtt_peer.h"
#include "farlink/processes.h"

namespace farlink {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The payload bytes of a hex text; false on a character that is not a digit.
bool FromHex(const char* hex, size_t length, std::vector<uint8_t>* out) {
    out->clear();
    // Takes digits in pairs, so "4a" gives 4 * 16 + 10 = 74. An unpaired last character is dropped
    // unchecked.
    for (size_t index = 0; index + 1 < length; index += 2) {
        int high = HexDigit(hex[index]), low = HexDigit(hex[index + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

double Elapsed(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// True means the process was forked, not that it has subscribed; a program that could not be
// executed shows only as a stream without lines.
bool SubReference::Start(uint16_t port, const std::string& filter) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    pid_ = Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-i",
                  "farlink-reference", "-t", filter, "-F", "%U %x"},
                 -1, pipe_fds[1]);
    // With the parent's copy of the write end closed, the pipe ends when mosquitto_sub does.
    // Otherwise Read would wait forever and Stop would hang in join.
    close(pipe_fds[1]);
    read_fd_ = pipe_fds[0];
    reader_ = std::thread([this] { Read(); });
    return pid_ > 0;
}

void SubReference::Stop() {
    // The kill comes first because it ends the pipe and with it the reader; the descriptor is
    // closed only once no thread reads from it.
    farlink::Stop(&pid_);
    if (reader_.joinable()) {
        reader_.join();
    }
    if (read_fd_ >= 0) {
        close(read_fd_);
        read_fd_ = -1;
    }
}

void SubReference::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    figures_ = Figures();
    latency_.Clear();
    // The largest value stands for no mark, so ordinary stamps do not count as after it until Mark
    // is called.
    mark_us_ = UINT64_MAX;
}

void SubReference::Mark(uint64_t stamp_us) {
    std::lock_guard<std::mutex> guard(lock_);
    mark_us_ = stamp_us;
    // Zero means none seen yet, which lets Read record the next matching package.
    figures_.first_after_mark_us = 0;
}

SubReference::Figures SubReference::Snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    Figures figures = figures_;
    figures.p50_us = latency_.Percentile(0.5);
    figures.p99_us = latency_.Percentile(0.99);
    return figures;
}

void SubReference::Read() {
    LineReader lines(read_fd_);
    std::string line;
    std::vector<uint8_t> payload;
    while (lines.Next(&line)) {
        uint64_t seconds = 0, nanos = 0;
        int used = 0;
        // The two numbers make sscanf return 2; %n is not counted and leaves in used the offset
        // where the hex text starts.
        if (std::sscanf(line.c_str(), "%" SCNu64 ".%" SCNu64 " %n", &seconds, &nanos, &used) < 2 ||
            used == 0 || !FromHex(line.c_str() + used, line.size() - used, &payload)) {
            continue;
        }
        // A gateway's package: 4 + 16 header bytes, the 8-byte base time, then 20-byte records
        // whose first carries the publish time in its data (12 bytes into the record).
        if (payload.size() < 4 + 16 + 8 + 20 + 2) {
            continue;
        }
        // The size check above guarantees at least one record and keeps the stamp within the
        // payload. A payload of 110 bytes gives (110 - 30) / 20 = 4 frames.
        const uint64_t frames = (payload.size() - 4 - 16 - 8 - 2) / 20;
        uint64_t stamp;
        std::memcpy(&stamp, payload.data() + 4 + 16 + 8 + 12, sizeof stamp);
        // Microseconds since the epoch: "12.345678901" becomes 12000000 + 345678 = 12345678.
        const uint64_t received = seconds * 1000000ULL + nanos / 1000;
        std::lock_guard<std::mutex> guard(lock_);
        figures_.frames += frames;
        // A stamp later than the receipt time counts as 0, since the unsigned difference would
        // wrap. The first record's latency stands for the whole package.
        latency_.Add(received > stamp ? received - stamp : 0, frames);
        if (figures_.first_after_mark_us == 0 && stamp >= mark_us_) {
            figures_.first_after_mark_us = received;
        }
    }
}

// mosquitto_pub -l reads its standard input as fast as it comes and queues every line, and it
// ends at the first acknowledgement whose message id matches its last (ids wrap at 65535): so
// the feed stays a few hundred lines ahead of the acknowledgements it reports (-d), and the rate
// is the acknowledgements within the measured time.
double MosquittoPubRate(uint16_t port, const std::string& topic, size_t payload_len, double seconds,
                        int publishers) {
    constexpr uint64_t kLead = 200;
    struct Run {
        pid_t pid = -1;
        int feed = -1;
        int report = -1;
        std::atomic<uint64_t> fed{0};
        std::atomic<uint64_t> acknowledged{0};
        std::thread reader;
        std::thread feeder;
    };
    // Sized once and never resized: the threads keep references to the elements, and the atomics
    // make a Run impossible to move.
    std::vector<Run> runs(static_cast<size_t>(publishers));
    for (int index = 0; index < publishers; ++index) {
        int to_pub[2], from_pub[2];
        if (pipe2(to_pub, O_CLOEXEC) != 0 || pipe2(from_pub, O_CLOEXEC) != 0) {
            Fail("pipe: %s", std::strerror(errno));
        }
        runs[index].pid =
            Spawn({"mosquitto_pub", "-d", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1",
                   "-M", "20", "-i", "farlink-pub-" + std::to_string(index), "-t", topic, "-l"},
                  to_pub[0], from_pub[1]);
        // The child holds its own copies. If the parent kept the report's write end, the reader
        // would never see the end of the output.
        close(to_pub[0]);
        close(from_pub[1]);
        runs[index].feed = to_pub[1];
        runs[index].report = from_pub[0];
    }
    std::atomic<bool> stop{false};
    const std::string line = std::string(payload_len, 'x') + "\n";
    for (Run& run : runs) {
        run.reader = std::thread([&run] {
            LineReader lines(run.report);
            std::string text;
            while (lines.Next(&text)) {
                if (text.find("received PUBACK") != std::string::npos) {
                    ++run.acknowledged;
                }
            }
        });
        run.feeder = std::thread([&run, &line, &stop] {
            while (!stop) {
                // With 1000 lines acknowledged, feeding pauses at 1200 until more PUBACKs are
                // reported.
                if (run.fed >= run.acknowledged + kLead) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                if (write(run.feed, line.data(), line.size()) !=
                    static_cast<ssize_t>(line.size())) {
                    break;
                }
                ++run.fed;
            }
            // End of input is what tells mosquitto_pub -l to finish, so WaitExit below depends on
            // it.
            close(run.feed);
        });
    }
    // From the first acknowledgement of every publisher on (all of them connected).
    const auto connect_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < connect_limit) {
        all = true;
        for (Run& run : runs) {
            all = all && run.acknowledged > 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint64_t first = 0;
    for (Run& run : runs) {
        first += run.acknowledged;
    }
    // Only the difference between two counts is used, so what was acknowledged while connecting is
    // left out: 1000 at the start and 6000 after 5 s give 1000 per second.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
    uint64_t last = 0;
    for (Run& run : runs) {
        last += run.acknowledged;
    }
    const double elapsed = Elapsed(start);
    stop = true;
    for (Run& run : runs) {
        // Order matters: the feeder closes the input, the child then ends, and only that ends the
        // reader's pipe.
        run.feeder.join();
        WaitExit(&run.pid, 10000);  // its last acknowledgements, else killed
        run.reader.join();
        close(run.report);
    }
    // A missed connect limit is reported only here, after every thread is joined and every child
    // reaped.
    if (!all) {
        Fail("mosquitto_pub did not connect");
    }
    return static_cast<double>(last - first) / elapsed;
}

double LockstepRate(uint16_t port, const std::string& topic, size_t payload_len, double seconds,
                    int publishers) {
    std::atomic<uint64_t> acknowledged{0};
    std::atomic<bool> failed{false};
    const std::vector<uint8_t> payload(payload_len, 'x');
    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    for (int index = 0; index < publishers; ++index) {
        // index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, index] {
            MqttPeer peer;
            if (!peer.Connect(port, "farlink-lockstep-" + std::to_string(index))) {
                failed = true;
                return;
            }
            ++connected;
            // Publishers start together once all are connected, so none is measured with the link
            // to itself. A failed connect sets the flag, which releases those waiting.
            while (connected < publishers && !failed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const auto start = std::chrono::steady_clock::now();
            while (Elapsed(start) < seconds) {
                // A window of 1 returns only after this message's PUBACK, so each thread completes
                // at most one message per round trip.
                if (!peer.Publish(topic, payload.data(), payload.size(), 1)) {
                    failed = true;
                    return;
                }
                ++acknowledged;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Threads report failure through the flag, because an exception leaving a thread's function
    // would end the program.
    if (failed) {
        Fail("the lockstep publisher failed");
    }
    return static_cast<double>(acknowledged) / seconds;
}

}  // namespace farlink

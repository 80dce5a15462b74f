// Frames per second through tcloud serve against tcloud dump on the same stream. The benchmark
// starts a private mosquitto and the cloud emulator (its REST and credential servers; the
// credential reply names the private broker), then the build's tcloud twice, each in a folder of
// its own with its config.ini (mqtt_client_id=unique, so both hold a session of the account at
// once): `tcloud serve` with socketcand clients of this program in rawmode on the bus, and
// `tcloud dump` of the same channel into a pipe that this program reads. A gateway is played by
// a publisher that pushes kind-1 packages of 1000 classic frames at QoS 1, as fast as the broker
// acknowledges them (full) or paced; every frame's identifier is its sequence number, so each
// reader counts what it got and what it lost, and its first data bytes the publish time.
//
//   build/bench/serve_bench [--seconds 5] [--repeat 3] [--clients 1,8]
//                           [--streams full,paced,paced-serve] [--pin FIRST_CPU]
//
// Per stream and client count: frames per second offered, through serve (the slowest client)
// and through dump, their ratio, the frames each lost, the CPU of each tcloud process (% of one
// core). Streams: full rate; paced at half of what dump took at full rate in the same round
// (with one client), which both should take whole; paced-serve at half of what serve took at
// full rate with as many clients.
// --pin spreads the parts over 6 CPUs from FIRST_CPU on: serve 2, dump 1, broker 1, publisher
// and readers 2. Figures are medians over the repeats.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/stream_publisher.h"
#include "../tests/support/loopback.h"
#include "datapath/crc16.h"

namespace {

// This name goes into the emulator's accounts, the hosts' environment and the topic the gateway
// publishes on, so the three agree only while they share the constant.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pass-2026";
constexpr const char* kDevice = "SV0000";
// Fixes the body size at 8 + 1000 * 20 = 20008 bytes. Package passes the checksum length as 16
// bits, so body plus 16 must stay below 65536, which allows at most 3275 frames.
constexpr uint32_t kPerPackage = 1000;

// Thrown when a part of the setup cannot be brought up. It unwinds through Bench, whose destructor
// cleans up, to main, which prints the text and returns 1.
struct BenchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wall clock in microseconds since the epoch. Packages, readers and the publishing loop all use
// it, so their times can be subtracted from each other.
uint64_t NowMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Binds the calling thread to count CPUs from first_cpu on; PinTo(4, 2) allows CPUs 4 and 5. A
// negative first_cpu leaves the affinity alone, and the result of the call is ignored, so a
// refused request only means no pinning.
void PinTo(int first_cpu, int count) {
    if (first_cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = first_cpu; cpu < first_cpu + count; ++cpu) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Writes the low bytes of value with the highest first, filling from the end: PutBe(out, 0x0040,
// 2) stores 00 40. Higher bytes of value are dropped.
void PutBe(uint8_t* out, uint64_t value, int bytes) {
    for (int index = bytes - 1; index >= 0; --index) {
        out[index] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Eight hex digits at text, or -1.
int64_t Hex8(const char* text) {
    // 64 bits wide, so that FFFFFFFF stays a positive 4294967295 and cannot be mistaken for the -1
    // that reports a bad digit.
    int64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = HexValue(text[i]);
        if (digit < 0) return -1;
        value = (value << 4) | digit;
    }
    return value;
}

// A child process: argv run with the environment given added, in folder, its standard output
// and error to pipes when asked.
struct Child {
    // -1 means that no process is held, which makes Stop do nothing on a Child that was never
    // spawned or has already been stopped.
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    // Ends the process; its pipes stay open until Close, so that their readers see the end.
    void Stop(int signal_number) {
        // The check matters because kill with pid -1 would signal every process this user may
        // signal. waitpid blocks until the child has ended and reaps it, so a signal the child
        // handles slowly delays the caller.
        if (pid > 0) {
            kill(pid, signal_number);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    void Close() {
        if (out >= 0) close(out);
        if (err >= 0) close(err);
        // Resetting both makes a second Close harmless; otherwise it could close an unrelated
        // descriptor that had received the same number since.
        out = err = -1;
    }
};

// Starts argv[0] by fork and exec. An empty folder keeps the current one, and a negative cpu means
// no pinning. Streams without a pipe go to /dev/null. A failed chdir or exec shows only as a child
// that exits with 127, so callers have to wait for a sign of life such as a line of output or an
// open port.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& folder, bool pipe_out, bool pipe_err, int cpu, int cpus) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if ((pipe_out && pipe(out_pipe) != 0) || (pipe_err && pipe(err_pipe) != 0)) {
        throw BenchFailure("pipe failed");
    }
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        // Done between fork and exec because the affinity mask survives exec and is inherited by
        // the threads the program starts.
        PinTo(cpu, cpus);
        const int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, 0);
        dup2(pipe_out ? out_pipe[1] : quiet, 1);
        dup2(pipe_err ? err_pipe[1] : quiet, 2);
        // _exit skips the exit handlers and the flushing of stdio buffers that the child has
        // copied from the parent. The folder is changed before execvp, so a relative "./tcloud"
        // resolves inside it.
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
        // putenv keeps the pointer instead of copying the text, which is fine here because env
        // outlives the exec.
        for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pipe_out) {
        // The parent has to give up its copy of the write end, or a reader of the pipe would never
        // see the end of the stream when the child exits.
        close(out_pipe[1]);
        child.out = out_pipe[0];
    }
    if (pipe_err) {
        close(err_pipe[1]);
        child.err = err_pipe[0];
    }
    return child;
}

// The next line from fd within timeout_ms, kept across calls in buffer.
bool ReadLine(int fd, std::string* buffer, std::string* line, int timeout_ms) {
    // One deadline covers all the reads of a call, so a child that trickles bytes without a
    // newline cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t end = buffer->find('\n');
        // A line already buffered is returned without touching fd. One read may bring several
        // lines, and the later ones wait here for the next calls.
        if (end != std::string::npos) {
            *line = buffer->substr(0, end);
            buffer->erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        // Both a timeout and an interrupted poll go round again, and the deadline check above
        // decides whether to give up.
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        // At the end of the stream an unfinished line stays in buffer and *line keeps its earlier
        // value, so a caller's error message shows the last complete line.
        if (got <= 0) return false;
        buffer->append(chunk, static_cast<size_t>(got));
    }
}

// User and system CPU of a process, microseconds.
uint64_t ProcessCpu(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or
    // parentheses, so counting starts after the last one. A process that is gone gives an empty
    // text and thus 0.
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    uint64_t user = 0, system = 0;
    // The text now begins at field 3, the state. Fields 14 and 15 are the user and system time in
    // clock ticks.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15) {
            system = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    // With 100 ticks per second, 250 ticks become 2500000 microseconds.
    return (user + system) * 1000000ULL / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

// What one reader got of the numbered stream.
struct Tally {
    // The counters are atomic because the reader's thread updates them while the main thread polls
    // them. last_seq is a plain integer, as Count uses it on the reader's thread alone.
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> last_us{0};  // when the last frame came
    int64_t last_seq = -1;

    void Reset() {
        frames = 0;
        lost = 0;
        last_us = 0;
        last_seq = -1;
    }
    void Count(int64_t seq) {
        // Hex8 gives -1 for text that is no number; such a record is not counted at all.
        if (seq < 0) return;
        // A jump in the sequence adds the numbers skipped: 9 after 5 adds 3. Nothing is added for
        // the first frame seen, nor for frames missing after the last one.
        if (last_seq >= 0 && seq > last_seq + 1) lost += static_cast<uint64_t>(seq - last_seq - 1);
        // Only moves forward, so a repeated or late frame counts in frames without making the next
        // one look like a gap.
        if (seq > last_seq) last_seq = seq;
        frames.fetch_add(1, std::memory_order_relaxed);
        last_us.store(NowMicros(), std::memory_order_relaxed);
    }
};

// Reads a stream on fd on a thread of its own, calling scan for each chunk with the bytes
// carried over from the last one that did not end a record.
class StreamReader {
public:
    // first: the text that starts a record ("< frame " or ") d0c0 "), then 8 hex digits of
    // its sequence number.
    StreamReader(int fd, std::string first, int cpu) : fd_(fd), first_(std::move(first)) {
        // The thread uses this, so the object must not move once built; Bench therefore holds
        // readers by unique_ptr.
        thread_ = std::thread([this, cpu] {
            PinTo(cpu, 2);
            Run();
        });
    }
    ~StreamReader() {
        // The flag is looked at only between reads. shutdown wakes a read blocked on a socket but
        // has no effect on a pipe, so for a pipe the writing process must have ended before this
        // destructor runs, or join would wait on.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    Tally& tally() { return tally_; }

private:
    void Run() {
        // The bytes carried over are at most a start text and its 8 digits, so there is always
        // room for the next read.
        std::vector<char> buffer(1 << 20);
        size_t kept = 0;
        while (!stop_) {
            const ssize_t got = read(fd_, buffer.data() + kept, buffer.size() - kept);
            // End of stream, a shutdown and an error all end the thread; the tally keeps what was
            // counted up to then.
            if (got <= 0) return;
            const size_t size = kept + static_cast<size_t>(got);
            size_t at = 0;
            for (;;) {
                const char* found = static_cast<const char*>(
                    memmem(buffer.data() + at, size - at, first_.data(), first_.size()));
                if (found == nullptr) {
                    at = size > first_.size() + 8 ? size - first_.size() - 8 : 0;
                    break;
                }
                const size_t start = static_cast<size_t>(found - buffer.data());
                // The start text is here but its 8 digits are not all read yet. The record is kept
                // from its start, so that the next chunk completes it.
                if (start + first_.size() + 8 > size) {
                    at = start;
                    break;
                }
                tally_.Count(Hex8(found + first_.size()));
                at = start + first_.size() + 8;
            }
            kept = size - at;
            // The tail moves to the front, where the next read appends to it. memmove is needed
            // because the two ranges may overlap.
            memmove(buffer.data(), buffer.data() + at, kept);
        }
    }

    int fd_;
    std::string first_;
    Tally tally_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Options {
    double seconds = 5;
    int repeat = 3;
    std::vector<int> clients = {1, 8};
    // Order matters: the paced streams take their rate from a full stream that ran before them.
    // Without one they fall back to a fixed rate, see Run.
    std::vector<std::string> streams = {"full", "paced", "paced-serve"};
    int pin = -1;
};

// Result of one stream, or the medians of several. Rates are in frames per second. CPU is in
// percent of one core, so a process with several busy threads can pass 100.
struct Figures {
    double offered = 0;
    uint64_t published = 0;  // frames
    double serve = 0;        // the slowest client
    double dump = 0;
    uint64_t serve_lost = 0;  // the most any client lost
    uint64_t dump_lost = 0;
    double serve_cpu = 0;
    double dump_cpu = 0;
};

// Runs the whole benchmark. Prepare starts the emulator and the broker once; each Stream then
// starts fresh tcloud processes, publishes, waits for the readers to fall quiet and stops them.
// The destructor tears down whatever had been started, also when a BenchFailure leaves Run
// halfway.
class Bench {
public:
    explicit Bench(Options options) : options_(std::move(options)) {}
    ~Bench() { Finish(); }

    int Run() {
        Prepare();
        std::map<std::string, std::vector<Figures>> results;
        std::vector<std::string> order;
        for (int round = 0; round < options_.repeat; ++round) {
            // Kept for the whole round and raised by each full stream, whereas serve_capacity
            // starts over for each client count, because serve's load depends on the number of
            // clients.
            double dump_capacity = 0;
            for (int clients : options_.clients) {
                double serve_capacity = 0;
                for (const std::string& stream : options_.streams) {
                    double rate = 0;
                    // Half the measured capacity: 800000 frames per second through dump give a
                    // rate of 400000. The floor of 1e5 yields 50000 when nothing was measured, and
                    // also keeps the rate from being 0, which Stream takes as full speed.
                    if (stream == "paced") rate = std::max(dump_capacity, 1e5) / 2;
                    if (stream == "paced-serve") rate = std::max(serve_capacity, 1e5) / 2;
                    Figures figures = Stream(clients, rate);
                    if (stream == "full") {
                        dump_capacity = std::max(dump_capacity, figures.dump);
                        serve_capacity = figures.serve;
                    }
                    const std::string name = stream + ", " + std::to_string(clients) +
                                             (clients == 1 ? " client" : " clients");
                    // The map sorts by name, so order records the sequence in which the streams
                    // first ran, for the table of medians.
                    if (results.count(name) == 0) order.push_back(name);
                    results[name].push_back(figures);
                    Print("run " + std::to_string(round + 1) + " " + name, figures);
                }
            }
        }
        std::printf("\nmedians of %d runs:\n", options_.repeat);
        PrintHeader();
        for (const std::string& name : order) Print(name, Median(results[name]));
        return 0;
    }

private:
    // Passes -1 on when pinning is off, since PinTo skips negative numbers. With --pin 8, serve
    // gets CPUs 8 and 9, dump 10, the broker 11, the readers 12 and 13, and the publisher shares
    // 13.
    int Cpu(int offset) const { return options_.pin < 0 ? -1 : options_.pin + offset; }

    // The order is fixed by what each step needs: the emulator takes the accounts file and the
    // broker's port, the hosts take the ports from the emulator's state file, and their config
    // names a certificate in its folder.
    void Prepare() {
        char folder_template[] = "/tmp/tarn_servebench_XXXXXX";
        if (mkdtemp(folder_template) == nullptr) throw BenchFailure("mkdtemp failed");
        folder_ = folder_template;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        // Two levels up from the executable: build/bench/serve_bench leads to build, where tcloud
        // and its library are expected.
        const std::filesystem::path build = self.parent_path().parent_path();
        for (const char* name : {"tcloud", "libTarnCloud.so"}) {
            if (!std::filesystem::exists(build / name)) {
                throw BenchFailure((build / name).string() + " is missing: build tcloud first");
            }
        }
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // on disk before the emulator is started.
        std::ofstream(folder_ + "/accounts.json")
            << "{\"accounts\": [{\"username\": \"" << kUser << "\", \"password\": \"" << kPassword
            << "\", \"owner\": \"" << kUser << "\", \"devices\": [{\"devtype\": \"can-common\", "
            << "\"devid\": \"" << kDevice << "\", \"devname\": \"bench\", \"owner\": \"" << kUser
            << "\", \"model\": \"TG-200C\", \"FwVer\": \"V2.01\", \"HwVer\": \"V1.10\", "
            << "\"Serial\": \"S0\", \"status\": 0, \"GpsEnable\": 0, \"enable\": 1, \"CANInfo\": "
            << "{\"CAN0\": {\"Enable\": 1, \"Type\": 1, \"IsUpload\": 1, \"IsDowload\": 1}, "
            << "\"CAN1\": {\"Enable\": 1, \"Type\": 1, \"IsUpload\": 1, \"IsDowload\": 1}}}]}]}\n";
        // Picked before the broker runs, because the emulator has to be told the port when it
        // starts.
        broker_port_ = loopback::FreePort();
        const std::string emulator =
            std::string("/usr/bin/python3 ") + TARN_SOURCE_DIR + "/tools/emulator/tarn_emulator.py";
        const std::string start = emulator + " start --dir " + folder_ + "/emu --accounts " +
                                  folder_ + "/accounts.json --mqtt-reply-port " +
                                  std::to_string(broker_port_) + " --watch-pid " +
                                  std::to_string(getpid()) + " >/dev/null";
        if (std::system(start.c_str()) != 0) throw BenchFailure("the emulator did not start");
        // Set only once the start has succeeded, so that Finish does not try to stop an emulator
        // that never ran.
        emulator_stop_ = emulator + " stop --dir " + folder_ + "/emu >/dev/null 2>&1";
        std::ifstream state_file(folder_ + "/emu/state.json");
        const std::string state((std::istreambuf_iterator<char>(state_file)),
                                std::istreambuf_iterator<char>());
        const int rest_port = JsonInt(state, "rest_port");
        const int cred_port = JsonInt(state, "cred_port");

        // Started as root, mosquitto would drop to its own user, who cannot read the folder.
        const passwd* account = getpwuid(getuid());
        std::ofstream(folder_ + "/mosquitto.conf")
            << "allow_anonymous true\npersistence false\nlog_dest none\n"
            << "user " << (account != nullptr ? account->pw_name : "root") << "\n"
            << "listener " << broker_port_ << " 127.0.0.1\n";
        // Without -d mosquitto stays in the foreground, so the pid held here is the broker itself
        // and Stop reaches it.
        broker_ = Spawn({"mosquitto", "-c", folder_ + "/mosquitto.conf"}, {}, "", false, false,
                        Cpu(3), 1);
        // Tries for about 5 seconds, 500 times 10 ms. A broker that failed to start shows up only
        // here, as a port nobody listens on.
        for (int attempt = 0; attempt < 500 && !loopback::Accepts(broker_port_); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!loopback::Accepts(broker_port_)) throw BenchFailure("mosquitto did not start");

        // TCLOUD_MQTT_SERVER is given the credential server's port, not the broker's; tcloud
        // learns the broker's address from the reply it gets there.
        env_ = {std::string("TCLOUD_USER=") + kUser, std::string("TCLOUD_PASSWORD=") + kPassword,
                "TCLOUD_REST_SERVER=127.0.0.1:" + std::to_string(rest_port),
                "TCLOUD_MQTT_SERVER=127.0.0.1:" + std::to_string(cred_port)};
        for (const char* side : {"serve", "dump"}) {
            const std::string host = folder_ + "/" + side;
            std::filesystem::create_directory(host);
            for (const char* name : {"tcloud", "libTarnCloud.so"}) {
                std::filesystem::copy_file(build / name, host + "/" + name);
            }
            chmod((host + "/tcloud").c_str(), 0700);
            std::ofstream(host + "/config.ini")
                << "[TarnCloud]\ncafile=" << folder_ << "/emu/ca.pem\nmqtt_client_id=unique\n";
        }
        std::printf("broker 127.0.0.1:%u, tcloud from %s, folders in %s, %u CPUs\n", broker_port_,
                    build.c_str(), folder_.c_str(), std::thread::hardware_concurrency());
        PrintHeader();
    }

    // Safe to call at any stage and more than once, since each step skips what was not started and
    // clears what it ended. The folder goes last because the emulator's stop command still refers
    // to a directory inside it.
    void Finish() {
        StopHosts(SIGKILL);
        if (!emulator_stop_.empty() && std::system(emulator_stop_.c_str()) != 0) {
            std::fprintf(stderr, "serve_bench: the emulator did not stop\n");
        }
        emulator_stop_.clear();
        broker_.Stop(SIGKILL);
        broker_.Close();
        // The overload with an error code does not throw on a failed removal, which matters in
        // code run from a destructor. Setting TARN_BENCH_KEEP keeps the folder for inspection.
        std::error_code ignored;
        if (!folder_.empty() && std::getenv("TARN_BENCH_KEEP") == nullptr) {
            std::filesystem::remove_all(folder_, ignored);
        }
        folder_.clear();
    }

    // Not a JSON parser: it takes the number after the colon that follows the first quoted key, so
    // "rest_port": 8080 gives 8080. A missing key gives 0.
    static int JsonInt(const std::string& text, const std::string& key) {
        size_t at = text.find("\"" + key + "\"");
        if (at == std::string::npos) return 0;
        at = text.find(':', at);
        return std::atoi(text.c_str() + at + 1);
    }

    // Both tcloud processes started afresh for each stream, so that each begins with empty
    // queues and its CPU is its own.
    void StartHosts(int clients) {
        std::string errors;
        std::string line;
        // Port 0 lets the system choose a free port, so the real one has to be read from the line
        // that tcloud prints on its standard error.
        serve_ = Spawn({"./tcloud", "serve", "--listen", "127.0.0.1:0", "--bus", "bench=0:0"}, env_,
                       folder_ + "/serve", false, true, Cpu(0), 2);
        uint16_t port = 0;
        // Other lines are passed over. The 30 seconds apply to each line, and the loop also ends
        // when the process exits and closes its pipe.
        while (port == 0 && ReadLine(serve_.err, &errors, &line, 30000)) {
            unsigned parsed = 0;
            if (std::sscanf(line.c_str(), "tcloud serve: listening on 127.0.0.1:%u", &parsed) ==
                1) {
                port = static_cast<uint16_t>(parsed);
            }
        }
        if (port == 0) throw BenchFailure("tcloud serve did not start: " + line);
        for (int index = 0; index < clients; ++index) {
            const int fd = loopback::Connect(port);
            if (fd < 0) throw BenchFailure("cannot connect to tcloud serve");
            // Holds each of three 6-byte replies in turn: the greeting, the answer to open and the
            // answer to rawmode. Reading exactly these bytes leaves the socket at the start of the
            // frames for the StreamReader.
            unsigned char reply[6];
            const std::string open = "< open bench >";
            const std::string raw = "< rawmode >";
            if (!loopback::RecvExactly(fd, reply, 6, 5000) ||
                !loopback::SendAll(fd, open.data(), open.size()) ||
                !loopback::RecvExactly(fd, reply, 6, 5000) ||
                !loopback::SendAll(fd, raw.data(), raw.size()) ||
                !loopback::RecvExactly(fd, reply, 6, 5000) || memcmp(reply, "< ok >", 6) != 0) {
                throw BenchFailure("tcloud serve did not take the client");
            }
            serve_readers_.push_back(std::make_unique<StreamReader>(fd, "< frame ", Cpu(4)));
        }
        // Its standard output carries the frames to be counted and its standard error the
        // messages, so waiting for readiness below takes nothing from the stream.
        dump_ =
            Spawn({"./tcloud", "dump", "0", "0"}, env_, folder_ + "/dump", true, true, Cpu(2), 1);
        std::string dump_errors;
        bool ready = false;
        while (!ready && ReadLine(dump_.err, &dump_errors, &line, 30000)) {
            ready = line.find("Ctrl-C stops") != std::string::npos;
        }
        if (!ready) throw BenchFailure("tcloud dump did not start: " + line);
        dump_reader_ = std::make_unique<StreamReader>(dump_.out, ") d0c0 ", Cpu(4));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // subscriptions settle
    }

    void StopHosts(int signal_number) {
        // Destroying the readers shuts their sockets down and joins their threads, which therefore
        // does not depend on serve ending first.
        serve_readers_.clear();
        serve_.Stop(signal_number);
        serve_.Close();
        dump_.Stop(signal_number);  // its end ends the pipe its reader waits on
        // Joins the thread before Close releases the descriptor, so that it never reads from a
        // number that has been closed or reused.
        dump_reader_.reset();
        dump_.Close();
    }

    // The next package: kind 1, kPerPackage frames on channel 0, each identifier the frame's
    // sequence number, data the publish time. Serial and first record time change with every
    // package, so that the library takes none for a repeat.
    const std::vector<uint8_t>& Package(uint64_t number, uint64_t* seq) {
        const uint32_t body_len = 8 + kPerPackage * 20;
        // 4 + 16 + 20008 + 2 = 20030 bytes, all cleared first, so the header bytes that are not
        // set below are zero whatever the previous package held.
        package_.assign(4 + 16 + body_len + 2, 0);
        uint8_t* out = package_.data();
        // Only the low byte fits, so the serial comes round again after 256 packages; the record
        // times below keep using the whole counter.
        out[4] = static_cast<uint8_t>(number);
        out[6] = 1;
        PutBe(out + 8, 1, 4);
        PutBe(out + 16, body_len, 4);
        uint8_t* body = out + 20;
        // Taken once per package, so its 1000 frames all carry the same publish time.
        const uint64_t stamp = NowMicros();
        PutBe(body, stamp / 1000, 8);
        uint8_t* record = body + 8;
        const uint32_t first_time = static_cast<uint32_t>(number);
        for (uint32_t index = 0; index < kPerPackage; ++index, record += 20) {
            PutBe(record, first_time + index, 4);
            // Advances the caller's counter, which ends up as the number of frames built. Extended
            // identifiers have 29 bits, room for 536870912 numbers in a stream, where standard
            // ones would repeat after 2048.
            PutBe(record + 4, (*seq)++, 4);
            PutBe(record + 8, 0x0040, 2);  // extended identifier
            record[10] = 0;
            record[11] = 8;
            // Copied in the byte order of this machine, unlike the fields written with PutBe.
            std::memcpy(record + 12, &stamp, 8);
        }
        // The checksum covers the 16 header bytes and the body, 20024 bytes from offset 4; the
        // first 4 bytes and the checksum itself are left out.
        PutBe(out + 20 + body_len, datapath::Crc16(out + 4, static_cast<uint16_t>(body_len + 16)),
              2);
        // A reference to the one reused buffer, valid until the next call overwrites it.
        return package_;
    }

    // One stream: rate 0 full, else frames per second.
    Figures Stream(int clients, double rate) {
        StartHosts(clients);
        stream_test::Publisher publisher;
        if (!publisher.Connect(broker_port_, "bench-gateway")) {
            throw BenchFailure("the publisher did not connect");
        }
        const std::string topic = std::string("/d2s/") + kUser + "/can-common/" + kDevice + "/raw";
        // Read after both hosts have reported ready, so the cost of starting and logging in stays
        // out of the CPU figures.
        const uint64_t serve_cpu_start = ProcessCpu(serve_.pid);
        const uint64_t dump_cpu_start = ProcessCpu(dump_.pid);
        const uint64_t start_us = NowMicros();
        const uint64_t end_us = start_us + static_cast<uint64_t>(options_.seconds * 1e6);
        // Starts at 0 for each stream, as the readers are new too. The package number instead
        // carries on from the stream before, so that packages stay distinct through the whole run.
        uint64_t seq = 0;
        uint64_t number = next_package_;
        // Publishing has a thread of its own so that PinTo binds only that thread; the main thread
        // does nothing but wait for it, which also makes the captures by reference valid.
        std::thread publishing([&] {
            PinTo(Cpu(5), 1);
            for (uint64_t now = NowMicros(); now < end_us; now = NowMicros()) {
                if (rate > 0) {
                    // The moment by which seq frames should have been sent: at 400000 per second,
                    // 1000 frames are due 2500 microseconds after the start. A publisher that is
                    // behind does not sleep, so it catches up rather than lowering the average.
                    const uint64_t due =
                        start_us + static_cast<uint64_t>(static_cast<double>(seq) / rate * 1e6);
                    if (due > now) {
                        std::this_thread::sleep_for(std::chrono::microseconds(due - now));
                        // Goes back to the loop condition, since the end of the stream may have
                        // passed during the sleep.
                        continue;
                    }
                }
                const std::vector<uint8_t>& package = Package(number++, &seq);
                if (!publisher.Publish(topic, package.data(), package.size())) break;
            }
            publisher.Settle();
        });
        publishing.join();
        next_package_ = number;
        // Taken after Settle, so the offered rate includes the time spent there and not just that
        // of handing packages over.
        const uint64_t publish_end_us = NowMicros();
        // Until every reader has been quiet for a second.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            uint64_t latest = dump_reader_->tally().last_us.load();
            for (const auto& reader : serve_readers_) {
                latest = std::max(latest, reader->tally().last_us.load());
            }
            // Counting from the end of publishing as well covers readers that received nothing,
            // whose last_us is still 0.
            if (NowMicros() > std::max(latest, publish_end_us) + 1000000) break;
        }
        Figures figures;
        figures.published = seq;
        figures.offered =
            static_cast<double>(seq) / (static_cast<double>(publish_end_us - start_us) / 1e6);
        // Measures up to the reader's last frame, not to now, so the quiet second at the end does
        // not lower the rate. A reader without frames gets 0.
        auto rate_of = [&](const Tally& tally) {
            const uint64_t last = tally.last_us.load();
            return last > start_us ? static_cast<double>(tally.frames.load()) /
                                         (static_cast<double>(last - start_us) / 1e6)
                                   : 0.0;
        };
        // -1 stands for no client seen yet, because 0 is a valid rate and must win as the slowest.
        figures.serve = -1;
        for (const auto& reader : serve_readers_) {
            const Tally& tally = reader->tally();
            const double got = rate_of(tally);
            figures.serve = figures.serve < 0 ? got : std::min(figures.serve, got);
            // Frames missing at the end count as lost too.
            const uint64_t missing = seq - std::min<uint64_t>(seq, tally.frames.load());
            figures.serve_lost = std::max(figures.serve_lost, missing);
        }
        figures.dump = rate_of(dump_reader_->tally());
        // Capped at seq because QoS 1 may deliver a package twice; a reader that counted more than
        // was published then shows 0 lost instead of an unsigned wrap-around.
        figures.dump_lost = seq - std::min<uint64_t>(seq, dump_reader_->tally().frames.load());
        // Includes the wait for the readers, as does the CPU time set against it: 2.5 CPU seconds
        // in 6.25 seconds are 40 %. Both processes must still be running here, since their /proc
        // entries go away with them.
        const double seconds = static_cast<double>(NowMicros() - start_us) / 1e6;
        figures.serve_cpu =
            100.0 * static_cast<double>(ProcessCpu(serve_.pid) - serve_cpu_start) / 1e6 / seconds;
        figures.dump_cpu =
            100.0 * static_cast<double>(ProcessCpu(dump_.pid) - dump_cpu_start) / 1e6 / seconds;
        StopHosts(SIGINT);
        return figures;
    }

    // 1250000 gives "1.25 M/s" and 400000 gives "400 k/s".
    static std::string Rate(double frames_per_second) {
        char text[32];
        if (frames_per_second >= 1e6) {
            std::snprintf(text, sizeof text, "%.2f M/s", frames_per_second / 1e6);
        } else {
            std::snprintf(text, sizeof text, "%.0f k/s", frames_per_second / 1e3);
        }
        return text;
    }

    static void PrintHeader() {
        // The widths must match those in Print, where the CPU columns are one narrower to leave
        // room for the percent sign.
        std::printf("%-24s %11s %11s %11s %6s %11s %11s %10s %9s\n", "stream", "offered", "serve",
                    "dump", "ratio", "serve lost", "dump lost", "serve CPU", "dump CPU");
    }

    // Lost frames as a share of those published: "0", "0.02 %", "61 %".
    static std::string Lost(uint64_t lost, uint64_t published) {
        // Also avoids dividing by zero. A loss too small for two decimals still prints as "0.00
        // %", which sets it apart from the plain "0" of no loss.
        if (lost == 0 || published == 0) return "0";
        const double share = 100.0 * static_cast<double>(lost) / static_cast<double>(published);
        char text[32];
        std::snprintf(text, sizeof text, share < 1 ? "%.2f %%" : "%.0f %%", share);
        return text;
    }

    static void Print(const std::string& name, const Figures& figures) {
        std::printf("%-24s %11s %11s %11s %6.2f %11s %11s %9.0f%% %8.0f%%\n", name.c_str(),
                    Rate(figures.offered).c_str(), Rate(figures.serve).c_str(),
                    Rate(figures.dump).c_str(), figures.dump > 0 ? figures.serve / figures.dump : 0,
                    Lost(figures.serve_lost, figures.published).c_str(),
                    Lost(figures.dump_lost, figures.published).c_str(), figures.serve_cpu,
                    figures.dump_cpu);
        // Shows each result at once even when the output goes to a file or pipe, where stdio would
        // hold it back.
        std::fflush(stdout);
    }

    // Takes the median of each field separately, so a row may combine figures of different runs,
    // and its ratio is that of the two medians. runs must not be empty; main sees to it that there
    // is at least one round.
    static Figures Median(std::vector<Figures> runs) {
        auto median = [&runs](auto field) {
            std::vector<double> values;
            for (const Figures& figures : runs)
                values.push_back(static_cast<double>(figures.*field));
            std::sort(values.begin(), values.end());
            // The middle value, or the upper of the two middle ones for an even count: of 4 runs
            // it is the third smallest.
            return values[values.size() / 2];
        };
        Figures result;
        result.offered = median(&Figures::offered);
        result.published = static_cast<uint64_t>(median(&Figures::published));
        result.serve = median(&Figures::serve);
        result.dump = median(&Figures::dump);
        result.serve_lost = static_cast<uint64_t>(median(&Figures::serve_lost));
        result.dump_lost = static_cast<uint64_t>(median(&Figures::dump_lost));
        result.serve_cpu = median(&Figures::serve_cpu);
        result.dump_cpu = median(&Figures::dump_cpu);
        return result;
    }

    Options options_;
    std::string folder_;
    // Shell command that ends the emulator; empty while there is none to stop.
    std::string emulator_stop_;
    uint16_t broker_port_ = 0;
    std::vector<std::string> env_;
    Child broker_;
    Child serve_;
    Child dump_;
    std::vector<std::unique_ptr<StreamReader>> serve_readers_;
    std::unique_ptr<StreamReader> dump_reader_;
    std::vector<uint8_t> package_;
    uint64_t next_package_ = 0;
};

// Empty items are dropped, so "1,,8" gives 1 and 8, and "," gives an empty list, which main
// rejects.
std::vector<std::string> CommaList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Options come in pairs of name and value. A last argument without a partner is not looked at
    // here; the odd count is caught by the check below.
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string name = argv[index];
        const std::string value = argv[index + 1];
        if (name == "--seconds") {
            options.seconds = std::atof(value.c_str());
        } else if (name == "--repeat") {
            options.repeat = std::max(1, std::atoi(value.c_str()));
        } else if (name == "--clients") {
            options.clients.clear();
            for (const std::string& item : CommaList(value)) {
                // Text that is no number reads as 0 and is raised to 1, so at least one client is
                // always connected.
                options.clients.push_back(std::max(1, std::atoi(item.c_str())));
            }
        } else if (name == "--streams") {
            options.streams = CommaList(value);
        } else if (name == "--pin") {
            options.pin = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "serve_bench: unknown option %s\n", name.c_str());
            // 64 is the conventional exit status for wrong usage, distinct from the 1 of a failed
            // run.
            return 64;
        }
    }
    bool known = !options.streams.empty();
    for (const std::string& stream : options.streams) {
        known = known && (stream == "full" || stream == "paced" || stream == "paced-serve");
    }
    if ((argc - 1) % 2 != 0 || options.seconds <= 0 || options.clients.empty() || !known) {
        std::fprintf(stderr,
                     "usage: serve_bench [--seconds 5] [--repeat 3] [--clients 1,8] "
                     "[--streams full,paced,paced-serve] [--pin FIRST_CPU]\n");
        return 64;
    }
    // A write to a socket or pipe whose other end has closed then returns an error instead of
    // ending the benchmark before it can clean up. Ignored signals stay ignored across exec, so
    // the children inherit this.
    signal(SIGPIPE, SIG_IGN);
    try {
        // Lives inside the try block, so its destructor has stopped the processes and removed the
        // folder before the handler prints the failure.
        Bench bench(options);
        return bench.Run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "serve_bench: %s\n", failure.what());
        return 1;
    }
}

// The library over a far link: every host call the benchmark makes goes to a host process that
// loads libTarnCloud.so (as in receive_e2e_bench), whose MQTT session, or whose REST and
// credential exchanges, go through the project's delay proxy (tools/delayproxy) with a round
// trip of 0, 20, 100 and 300 ms. References go through the same proxy in the same run:
// mosquitto_sub, mosquitto_pub -q 1 -M 20, a publisher that waits for each PUBACK (lockstep),
// and for subscriptions the benchmark's own MQTT peer sending a device's seven filters in one
// SUBSCRIBE (every device's at once, or one device at a time).
//
// The parts: a private mosquitto; the cloud emulator for the REST and credential servers, its
// credential reply naming the MQTT proxy; four proxies: MQTT (host and references to the
// broker), gateways (the gateways' publishes to the broker, with the same round trip: they are
// far too, and never broken), REST and credentials (to the emulator). On the MQTT link the REST
// proxies have no delay, on the REST link the MQTT ones have none; RTT 0 is loopback for both,
// so the REST link starts at the first round trip above 0.
//
// Scenarios (--scenarios):
//   connect       TCLOUD_ConnectServer; reference: an MQTT CONNECT, and one HTTPS request by
//                 curl on the REST link
//   open          open and close of each --devices count, from one thread and from --threads
//   transmit      1 and 100 frames per call from 1 and 4 threads (4 channels), in the default
//                 mode and with transmit=queued in config.ini, each for --seconds; the longest
//                 TCAN_Receive on another channel meanwhile (polling; and once, one thread's
//                 transmits beside a receive that waits 10 ms in each call)
//   paced         1000 frames/s to one device for --paced-seconds: frames lost, p99 latency
//                 minus the round trip
//   blackhole     a --blackhole-seconds black hole while the host transmits one frame per call:
//                 the calls reported failed whose frame reached the gateway later
//   reset         one reset of every MQTT connection with --reset-devices devices open and
//                 1000 frames/s spread over them: seconds until frames come again, frames lost,
//                 the longest host call
//   resets        --resets resets --reset-gap seconds apart: frames lost
//   reset-norest  a reset while the REST and credential services refuse connections for
//                 --norest-seconds
//   reset-silentrest  the same while they are a black hole (connections open, nothing answers)
// The REST link runs connect and the reset scenarios only (nothing else reaches the service).
//
//   build/bench/farlink_bench [--rtts 0,20,100,300] [--links mqtt,rest] [--scenarios LIST]
//                             [--devices 1,10,100] [--threads 8] [--seconds 5]
//                             [--paced-seconds 10] [--blackhole-seconds 30]
//                             [--reset-devices 100] [--resets 12] [--reset-gap 5]
//                             [--norest-seconds 60] [--recover-limit 300]
//                             [--library PATH]
//
// A quick look (a minute or two):
//   build/bench/farlink_bench --rtts 0,20 --links mqtt --scenarios connect,open,transmit
//                             --devices 1,10 --seconds 2
//
// --library loads another build's libTarnCloud.so (the figures before a change, say).
// FARLINK_KEEP=1 keeps the run's folder (the hosts' cloud.log, the emulator's logs).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/loopback.h"
#include "delay_proxy.h"
#include "farlink/gateways.h"
#include "farlink/host.h"
#include "farlink/lines.h"
#include "farlink/measure.h"
#include "farlink/mqtt_peer.h"
#include "farlink/processes.h"
#include "farlink/references.h"
#include "tarncloud.h"

namespace {

using namespace farlink;
using delayproxy::DelayProxy;

constexpr const char* kUser = "farlink";
constexpr const char* kPassword = "farlink-pass-2026";
constexpr uint32_t kTopicsPerDevice = 7;
constexpr const char* kTopicKinds[kTopicsPerDevice] = {"online", "offline", "status", "data",
                                                       "raw",    "warning", "error"};
constexpr double kStreamRate = 1000;  // frames per second in the paced and reset scenarios

const char* const kScenarios[] = {"connect", "open",         "transmit",
                                  "paced",   "blackhole",    "reset",
                                  "resets",  "reset-norest", "reset-silentrest"};
const std::set<std::string> kRestScenarios = {"connect", "reset", "resets", "reset-norest",
                                              "reset-silentrest"};

struct Options {
    std::vector<uint32_t> rtts{0, 20, 100, 300};
    std::vector<std::string> links{"mqtt", "rest"};
    std::vector<std::string> scenarios{std::begin(kScenarios), std::end(kScenarios)};
    std::vector<uint32_t> devices{1, 10, 100};
    uint32_t threads = 8;
    double seconds = 5;
    double paced_seconds = 10;
    double blackhole_seconds = 30;
    uint32_t reset_devices = 100;
    uint32_t resets = 12;
    double reset_gap = 5;
    double norest_seconds = 60;
    double recover_limit = 300;
    std::string library = TARN_SHARED_LIBRARY;  // the libTarnCloud.so the hosts load
};

uint64_t Monotonic() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void Sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
}

// ---- formatting ---------------------------------------------------------------------------------

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// Seconds with the digits that matter: 0.012 s, 0.71 s, 15.2 s, 211 s.
std::string Secs(double seconds) {
    if (seconds < 0.1) {
        return Format("%.3f s", seconds);
    }
    if (seconds < 10) {
        return Format("%.2f s", seconds);
    }
    return seconds < 100 ? Format("%.1f s", seconds) : Format("%.0f s", seconds);
}

std::string Ms(double ms) {
    if (ms < 1) {
        return Format("%.2f ms", ms);
    }
    return ms < 10 ? Format("%.1f ms", ms) : Format("%.0f ms", ms);
}

// A call's duration: milliseconds below a second, else seconds.
std::string Took(double seconds) { return seconds < 1 ? Ms(seconds * 1e3) : Secs(seconds); }

std::string Rate(double per_second) {
    return per_second < 100 ? Format("%.1f/s", per_second) : Format("%.0f/s", per_second);
}

// The emulator's command line with the arguments.
std::vector<std::string> Emulator(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {"/usr/bin/python3", TARN_SOURCE_DIR "/tools/emulator/tarn_emulator.py"});
    return arguments;
}

// Runs a program to its end (at most timeout_s); its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, double timeout_s) {
    pid_t pid = Spawn(argv);
    return WaitExit(&pid, static_cast<int>(timeout_s * 1000));
}

// ---- the host process, seen from the benchmark --------------------------------------------------

class HostProcess {
public:
    HostProcess(const std::string& folder, const std::string& name) : name_(name) {
        int to_host[2], from_host[2];
        if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) {
            Fail("pipe: %s", std::strerror(errno));
        }
        setenv("FARLINK_HOST", folder.c_str(), 1);
        pid_ = Spawn({folder + "/host"}, to_host[0], from_host[1], 2);
        unsetenv("FARLINK_HOST");
        close(to_host[0]);
        close(from_host[1]);
        commands_ = to_host[1];
        answers_ = from_host[0];
        reader_ = std::make_unique<LineReader>(answers_);
        if (pid_ <= 0) {
            Fail("%s host did not start", name_.c_str());
        }
    }
    ~HostProcess() {
        if (pid_ > 0) {
            std::string ignored;
            std::string quit = "quit\n";
            if (write(commands_, quit.data(), quit.size()) > 0) {
                reader_->Next(&ignored, 30000);
            }
        }
        Stop(&pid_);
        close(commands_);
        close(answers_);
    }

    // The answer's numbers after its first word, which must be `word`.
    std::vector<uint64_t> Ask(const std::string& command, const std::string& word,
                              double timeout_s = 3600) {
        std::string line = command + "\n";
        std::string answer;
        if (write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            !reader_->Next(&answer, static_cast<int>(timeout_s * 1000))) {
            Fail("%s host: no answer to \"%s\" within %.0f s", name_.c_str(), command.c_str(),
                 timeout_s);
        }
        std::istringstream words(answer);
        std::string first;
        words >> first;
        if (first != word) {
            Fail("%s host: \"%s\" answered \"%s\"", name_.c_str(), command.c_str(), answer.c_str());
        }
        std::vector<uint64_t> numbers;
        int64_t number;
        while (words >> number) {
            numbers.push_back(static_cast<uint64_t>(number));
        }
        return numbers;
    }

    // TCLOUD_DisconnectServer's seconds; the process ends.
    double Quit() {
        double seconds = static_cast<double>(Ask("quit", "bye", 3600).at(0)) / 1e6;
        WaitExit(&pid_, 30000);
        return seconds;
    }

    uint32_t opened = 0;  // devices open in it

private:
    std::string name_;
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    std::unique_ptr<LineReader> reader_;
};

// ---- the run ------------------------------------------------------------------------------------

class Bench {
public:
    explicit Bench(const Options& options) : options_(options), gateways_(kUser, MostDevices()) {}

    void Prepare();
    void Run();
    // Everything started stops; safe to call twice. graceful: the host disconnects first
    // (not from the signal thread, where every child is killed at once).
    void Finish(bool graceful);

private:
    struct Row {
        std::string what;
        std::string library;
        std::string reference;
    };

    uint32_t MostDevices() const {
        uint32_t most = std::max<uint32_t>(options_.reset_devices, 3);
        for (uint32_t count : options_.devices) {
            most = std::max(most, count);
        }
        return std::min<uint32_t>(most, TARN_MAX_DEVICES);
    }
    bool Wanted(const std::string& scenario) const {
        return std::find(options_.scenarios.begin(), options_.scenarios.end(), scenario) !=
                   options_.scenarios.end() &&
               (link_ == "mqtt" || kRestScenarios.count(scenario) > 0);
    }
    double RttSeconds() const { return rtt_ms_ / 1000.0; }
    // " (7.1 RTT)": seconds as round trips of the link under measurement; nothing at RTT 0.
    std::string Rtts(double seconds, double per = 1) const {
        return rtt_ms_ == 0 ? "" : Format(" (%.1f RTT)", seconds / per / RttSeconds());
    }

    void RunLink(uint32_t rtt_ms);
    void Add(const std::string& what, const std::string& library, const std::string& reference);
    void PrintSummary() const;

    void StartBroker();
    void StartEmulator();
    void WriteAccounts();
    std::string MakeHostFolder(const std::string& name, const std::string& extra_config);
    std::unique_ptr<HostProcess> StartHost(const std::string& folder, const std::string& name,
                                           bool timed);
    void EnsureOpen(HostProcess* host, uint32_t count);

    void Connect(double seconds);
    void OpenClose();
    void Transmit();
    void Paced();
    void BlackHole();
    void Outage(const std::string& kind);
    void WaitQuiet(HostProcess* host, SubReference* reference, uint64_t published);
    double ConnectReference();
    double HttpsReference();

    std::vector<std::string> Filters(uint32_t devices) const {
        std::vector<std::string> filters;
        for (uint32_t device = 0; device < devices; ++device) {
            for (const char* kind : kTopicKinds) {
                filters.push_back(std::string("/d2s/") + kUser + "/can-common/" + DeviceId(device) +
                                  "/" + kind);
            }
        }
        return filters;
    }

    Options options_;
    Gateways gateways_;
    std::string folder_;
    std::string ca_file_;
    bool emulator_started_ = false;
    uint16_t broker_port_ = 0;
    pid_t broker_pid_ = -1;
    uint16_t rest_port_ = 0;
    uint16_t cred_port_ = 0;
    std::unique_ptr<DelayProxy> mqtt_, gateway_link_, rest_, cred_;
    std::string default_folder_, queued_folder_;
    std::unique_ptr<HostProcess> host_;

    std::string link_;
    uint32_t rtt_ms_ = 0;
    uint32_t run_ = 0;  // numbers each black hole's frames apart
    // Figures by link and row, then by round trip.
    std::map<std::string, std::vector<std::string>> row_order_;
    std::map<std::string, std::map<std::string, std::map<uint32_t, Row>>> rows_;
    std::mutex finish_lock_;
    bool finished_ = false;
};

void Bench::Prepare() {
    char folder_template[] = "/tmp/tarn_farlink_XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        Fail("mkdtemp: %s", std::strerror(errno));
    }
    folder_ = folder_template;
    chmod(folder_.c_str(), 0755);
    WriteAccounts();
    StartBroker();

    auto proxy = [](uint16_t target) {
        DelayProxy::Options options;
        options.target_port = target;
        auto made = std::make_unique<DelayProxy>(options);
        if (!made->Start()) {
            Fail("delay proxy: %s", made->error().c_str());
        }
        return made;
    };
    mqtt_ = proxy(broker_port_);
    gateway_link_ = proxy(broker_port_);
    StartEmulator();
    rest_ = proxy(rest_port_);
    cred_ = proxy(cred_port_);
    default_folder_ = MakeHostFolder("default", "");
    queued_folder_ = MakeHostFolder("queued", "transmit=queued\n");
    std::printf(
        "farlink_bench: broker 127.0.0.1:%u, proxies mqtt :%u gateways :%u rest :%u "
        "credentials :%u, folder %s, %u CPUs\n",
        broker_port_, mqtt_->port(), gateway_link_->port(), rest_->port(), cred_->port(),
        folder_.c_str(), std::thread::hardware_concurrency());
    std::printf("farlink_bench: hosts load %s\n", options_.library.c_str());
    std::fflush(stdout);
}

void Bench::WriteAccounts() {
    std::ofstream file(folder_ + "/accounts.json");
    file << "{\"accounts\": [{\"username\": \"" << kUser << "\", \"password\": \"" << kPassword
         << "\", \"owner\": \"" << kUser << "\", \"devices\": [";
    for (uint32_t device = 0; device < MostDevices(); ++device) {
        file << (device > 0 ? "," : "") << "{\"devtype\": \"can-common\", \"devid\": \""
             << DeviceId(device) << "\", \"devname\": \"far\", \"owner\": \"" << kUser
             << "\", \"model\": \"TG-200C\", \"FwVer\": \"V2.01\", \"HwVer\": \"V1.10\", "
             << "\"Serial\": \"F" << device << "\", \"status\": 0, \"GpsEnable\": 0, "
             << "\"enable\": 1, \"CANInfo\": {\"CAN0\": {\"Enable\": 1, \"Type\": 1, "
             << "\"IsUpload\": 1, \"IsDowload\": 1}, \"CAN1\": {\"Enable\": 1, \"Type\": 1, "
             << "\"IsUpload\": 1, \"IsDowload\": 1}}}";
    }
    file << "]}]}\n";
}

// Without Nagle's wait, as brokers that serve many small messages run (and as the proxy's
// sockets do); the defaults otherwise: 20 QoS 1 messages in flight to each client, 1000 queued.
void Bench::StartBroker() {
    broker_port_ = loopback::FreePort();
    // Started as root, mosquitto would change to its own user (and lose the signal that ends
    // it with the benchmark).
    const passwd* account = getpwuid(getuid());
    std::ofstream(folder_ + "/mosquitto.conf")
        << "allow_anonymous true\npersistence false\nlog_dest none\nset_tcp_nodelay true\n"
        << "user " << (account != nullptr ? account->pw_name : "root") << "\n"
        << "listener " << broker_port_ << " 127.0.0.1\n";
    broker_pid_ = Spawn({"mosquitto", "-c", folder_ + "/mosquitto.conf"});
    if (!loopback::WaitFor([this] { return loopback::Accepts(broker_port_); }, 10000)) {
        Fail("mosquitto did not start");
    }
}

void Bench::StartEmulator() {
    emulator_started_ = true;
    if (RunProgram(
            Emulator({"start", "--dir", folder_ + "/emu", "--accounts", folder_ + "/accounts.json",
                      "--mqtt-reply-host", "127.0.0.1", "--mqtt-reply-port",
                      std::to_string(mqtt_->port()), "--watch-pid", std::to_string(getpid())}),
            60) != 0) {
        Fail("the emulator did not start");
    }
    std::ifstream state_file(folder_ + "/emu/state.json");
    std::stringstream state;
    state << state_file.rdbuf();
    auto number = [&state](const std::string& key) {
        std::string text = state.str();
        size_t at = text.find("\"" + key + "\"");
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + text.find(':', at) + 1);
    };
    rest_port_ = static_cast<uint16_t>(number("rest_port"));
    cred_port_ = static_cast<uint16_t>(number("cred_port"));
    ca_file_ = folder_ + "/emu/ca.pem";
    if (rest_port_ == 0 || cred_port_ == 0) {
        Fail("the emulator's state names no ports");
    }
}

// A host folder: the benchmark itself as the host program, the library, config.ini.
std::string Bench::MakeHostFolder(const std::string& name, const std::string& extra_config) {
    const std::string folder = folder_ + "/" + name;
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file("/proc/self/exe", folder + "/host");
    chmod((folder + "/host").c_str(), 0700);
    std::filesystem::copy_file(options_.library, folder + "/libTarnCloud.so");
    std::ofstream(folder + "/config.ini")
        << "[TarnCloud]\nprotocol=https\ncafile=" << ca_file_ << "\n"
        << extra_config;
    return folder;
}

std::unique_ptr<HostProcess> Bench::StartHost(const std::string& folder, const std::string& name,
                                              bool timed) {
    auto host = std::make_unique<HostProcess>(folder, name);
    std::vector<uint64_t> answer =
        host->Ask("connect " + std::to_string(rest_->port()) + " " + std::to_string(cred_->port()) +
                      " " + kUser + " " + kPassword,
                  "connect");
    if (answer.at(0) != 0) {
        Fail("%s host: TCLOUD_ConnectServer returned %d", name.c_str(),
             static_cast<int>(answer.at(0)));
    }
    if (timed) {
        Connect(static_cast<double>(answer.at(1)) / 1e6);
    }
    return host;
}

void Bench::EnsureOpen(HostProcess* host, uint32_t count) {
    if (host->opened > count) {
        host->Ask("close " + std::to_string(options_.threads), "close");
        host->opened = 0;
    }
    if (host->opened < count) {
        std::vector<uint64_t> answer = host->Ask(
            "open " + std::to_string(count) + " " + std::to_string(options_.threads), "open");
        host->opened = static_cast<uint32_t>(answer.at(0));
        if (host->opened != count) {
            Fail("the host opened %u of %u devices", host->opened, count);
        }
    }
}

void Bench::Run() {
    for (const std::string& link : options_.links) {
        link_ = link;
        for (uint32_t rtt : options_.rtts) {
            if (link == "rest" && rtt == 0) {
                continue;  // loopback: the MQTT link's RTT 0
            }
            RunLink(rtt);
        }
    }
    PrintSummary();
}

void Bench::RunLink(uint32_t rtt_ms) {
    rtt_ms_ = rtt_ms;
    const bool mqtt_link = link_ == "mqtt";
    mqtt_->SetRtt(mqtt_link ? rtt_ms : 0);
    gateway_link_->SetRtt(mqtt_link ? rtt_ms : 0);
    rest_->SetRtt(mqtt_link ? 0 : rtt_ms);
    cred_->SetRtt(mqtt_link ? 0 : rtt_ms);
    std::printf("\n== the %s link through the delay proxy, RTT %u ms ==\n",
                mqtt_link ? "MQTT" : "REST and credential", rtt_ms);
    std::fflush(stdout);
    host_ = StartHost(default_folder_, "default", Wanted("connect"));
    if (Wanted("open")) {
        OpenClose();
    }
    if (Wanted("transmit")) {
        Transmit();
    }
    if (Wanted("paced")) {
        Paced();
    }
    if (Wanted("blackhole")) {
        BlackHole();
    }
    for (const char* kind : {"reset", "resets", "reset-norest", "reset-silentrest"}) {
        if (Wanted(kind)) {
            Outage(kind);
        }
    }
    const uint32_t open = host_->opened;
    const double seconds = host_->Quit();
    host_.reset();
    Add(Format("disconnect, %u device%s open", open, open == 1 ? "" : "s"), Secs(seconds), "");
}

void Bench::Add(const std::string& what, const std::string& library, const std::string& reference) {
    std::printf("  %-44s %s\n", what.c_str(), library.c_str());
    if (!reference.empty()) {
        std::printf("  %-44s   reference: %s\n", "", reference.c_str());
    }
    std::fflush(stdout);
    std::vector<std::string>& order = row_order_[link_];
    if (std::find(order.begin(), order.end(), what) == order.end()) {
        order.push_back(what);
    }
    rows_[link_][what][rtt_ms_] = Row{what, library, reference};
}

// Per link, one table of the library's figures and one of the references', a column per RTT.
void Bench::PrintSummary() const {
    for (const auto& [link, order] : row_order_) {
        std::set<uint32_t> rtts;
        for (const auto& [what, by_rtt] : rows_.at(link)) {
            for (const auto& [rtt, row] : by_rtt) {
                rtts.insert(rtt);
            }
        }
        for (bool reference : {false, true}) {
            std::printf("\n%s link, %s:\n\n| |", link == "mqtt" ? "MQTT" : "REST",
                        reference ? "references" : "library");
            for (uint32_t rtt : rtts) {
                std::printf(" RTT %u ms |", rtt);
            }
            std::printf("\n|---|");
            for (size_t index = 0; index < rtts.size(); ++index) {
                std::printf("---|");
            }
            std::printf("\n");
            for (const std::string& what : order) {
                const auto& by_rtt = rows_.at(link).at(what);
                bool any = false;
                for (const auto& [rtt, row] : by_rtt) {
                    any = any || !(reference ? row.reference : row.library).empty();
                }
                if (!any) {
                    continue;
                }
                std::printf("| %s |", what.c_str());
                for (uint32_t rtt : rtts) {
                    auto found = by_rtt.find(rtt);
                    std::printf(" %s |",
                                found == by_rtt.end()
                                    ? ""
                                    : (reference ? found->second.reference : found->second.library)
                                          .c_str());
                }
                std::printf("\n");
            }
        }
    }
    std::fflush(stdout);
}

// ---- scenarios ----------------------------------------------------------------------------------

double Bench::ConnectReference() {
    MqttPeer peer;
    uint64_t start = Monotonic();
    if (!peer.Connect(mqtt_->port(), "farlink-connect")) {
        Fail("the reference's MQTT connect failed");
    }
    return static_cast<double>(Monotonic() - start) / 1e6;
}

double Bench::HttpsReference() {
    uint64_t start = Monotonic();
    if (RunProgram({"curl", "-s", "-o", "/dev/null", "--cacert", ca_file_,
                    "https://127.0.0.1:" + std::to_string(rest_->port()) + "/v1/devices"},
                   60) != 0) {
        Fail("curl did not reach the REST service");
    }
    return static_cast<double>(Monotonic() - start) / 1e6;
}

void Bench::Connect(double seconds) {
    std::string reference = "MQTT CONNECT " + Secs(ConnectReference());
    if (link_ == "rest") {
        reference += ", one HTTPS request (curl) " + Secs(HttpsReference());
    }
    Add("connect", Secs(seconds), reference);
}

void Bench::OpenClose() {
    for (uint32_t count : options_.devices) {
        count = std::min<uint32_t>(count, TARN_MAX_DEVICES);
        // The reference subscribes the same filters: every device's SUBSCRIBE at once, and one
        // device after another, each awaited.
        const std::vector<std::string> filters = Filters(count);
        MqttPeer peer;
        if (!peer.Connect(mqtt_->port(), "farlink-subscriber")) {
            Fail("the reference subscriber did not connect");
        }
        double timings[4];
        for (int step = 0; step < 4; ++step) {
            const bool subscribe = step % 2 == 0;
            const size_t window = step < 2 ? count : 1;
            uint64_t start = Monotonic();
            bool done = subscribe ? peer.Subscribe(filters, kTopicsPerDevice, window)
                                  : peer.Unsubscribe(filters, kTopicsPerDevice, window);
            if (!done) {
                Fail("the reference's %s failed", subscribe ? "SUBSCRIBE" : "UNSUBSCRIBE");
            }
            timings[step] = static_cast<double>(Monotonic() - start) / 1e6;
        }
        std::vector<uint32_t> thread_counts{1};
        if (count > 1 && options_.threads > 1) {
            thread_counts.push_back(options_.threads);
        }
        for (uint32_t threads : thread_counts) {
            EnsureOpen(host_.get(), 0);
            const std::string label =
                Format("%u device%s, %u thread%s", count, count == 1 ? "" : "s", threads,
                       threads == 1 ? "" : "s");
            std::vector<uint64_t> open =
                host_->Ask("open " + std::to_string(count) + " " + std::to_string(threads), "open");
            host_->opened = static_cast<uint32_t>(open.at(0));
            if (host_->opened != count) {
                Fail("the host opened %u of %u devices", host_->opened, count);
            }
            std::vector<uint64_t> close = host_->Ask("close " + std::to_string(threads), "close");
            host_->opened = 0;
            for (int part = 0; part < 2; ++part) {
                const std::vector<uint64_t>& answer = part == 0 ? open : close;
                const double seconds = static_cast<double>(answer.at(1)) / 1e6;
                const double longest = static_cast<double>(answer.at(2)) / 1e6;
                std::string library = Secs(seconds) + Rtts(seconds, threads == 1 ? count : 1);
                if (threads == 1 && count > 1 && rtt_ms_ > 0) {
                    library += " per device";
                }
                if (threads > 1) {
                    library += ", longest call " + Took(longest);
                }
                Add((part == 0 ? "open " : "close ") + label, library,
                    "all at once " + Secs(timings[part]) + ", one device at a time " +
                        Secs(timings[2 + part]));
            }
        }
    }
}

void Bench::Transmit() {
    EnsureOpen(host_.get(), 3);
    const std::string topic =
        std::string("/s2d/d/") + kUser + "/can-common/" + DeviceId(99) + "/raw";
    // The references per thread count and frames per call: the library's package of that many
    // classic frames (16 header bytes, 24 per frame, the CRC).
    std::map<std::pair<int, uint32_t>, std::pair<double, double>> references;
    for (int threads : {1, 4}) {
        for (uint32_t frames : {1u, 100u}) {
            const size_t payload = 16 + 24 * frames + 2;
            references[{threads, frames}] = {
                MosquittoPubRate(mqtt_->port(), topic, payload, options_.seconds, threads),
                LockstepRate(mqtt_->port(), topic, payload, options_.seconds, threads)};
        }
    }
    // One host connected at a time: both would be the same MQTT client, each taking the
    // session from the other.
    for (bool queued_mode : {false, true}) {
        if (queued_mode) {
            host_->Quit();
            host_ = StartHost(queued_folder_, "queued", false);
            EnsureOpen(host_.get(), 3);
        }
        HostProcess* host = host_.get();
        // Each run: threads, frames per call, the receive beside it waiting (ms; 0: polling).
        const int runs[][3] = {{1, 1, 0}, {1, 100, 0}, {4, 1, 0}, {4, 100, 0}, {1, 1, 10}};
        for (const auto& run : runs) {
            const int threads = run[0];
            const uint32_t frames = static_cast<uint32_t>(run[1]);
            const int wait_ms = run[2];
            // Queued calls return before their frames travel, and a full line refuses calls at
            // once: what counts there is what reached the gateway's side while the run lasted,
            // one package a call (the line's rest from the run before included: the link's pace).
            std::atomic<uint64_t> delivered{0};
            std::atomic<bool> counting{true};
            MqttPeer gateway;
            if (queued_mode) {
                gateway.OnPublish([&](const std::string&, const uint8_t*, size_t length) {
                    if (counting && length >= 18) {
                        ++delivered;
                    }
                });
                if (!gateway.Connect(broker_port_, "farlink-s2d-count") ||
                    !gateway.Subscribe({std::string("/s2d/d/") + kUser + "/+/+/raw"}, 1, 1)) {
                    Fail("the gateway side did not subscribe");
                }
            }
            std::vector<uint64_t> answer = host->Ask(
                Format("transmit %d %u %.3f %d", threads, frames, options_.seconds, wait_ms),
                "transmit");
            counting = false;
            gateway.Close();
            const double calls = static_cast<double>(queued_mode ? delivered.load() : answer.at(0));
            const double rate = calls / options_.seconds;
            const auto& [pub, lockstep] = references[{threads, frames}];
            std::string library = Format(rate < 100 ? "%.1f calls/s" : "%.0f calls/s", rate);
            if (queued_mode) {
                library += " delivered";
            }
            if (rtt_ms_ > 0) {
                library += Format(" (%.2f per RTT)", rate * RttSeconds());
            }
            if (queued_mode) {
                library += Format(", %" PRIu64 " calls accepted, %" PRIu64 " refused (line full)",
                                  answer.at(0) - answer.at(2), answer.at(2));
            } else {
                library += Format(", %" PRIu64 " failed", answer.at(2));
            }
            library += Format(", longest call %s; receive beside it %s",
                              Took(static_cast<double>(answer.at(3)) / 1e6).c_str(),
                              Took(static_cast<double>(answer.at(5)) / 1e6).c_str());
            Add(Format("transmit %u frame%s/call, %d thread%s%s%s", frames, frames == 1 ? "" : "s",
                       threads, threads == 1 ? "" : "s",
                       wait_ms > 0 ? Format(", receive waits %d ms", wait_ms).c_str() : "",
                       queued_mode ? ", queued" : ""),
                library,
                Format("mosquitto_pub -q 1 -M 20%s %s (%.2f x), lockstep%s %s (%.2f x)",
                       threads > 1 ? " x4" : "", Rate(pub).c_str(), rate / pub,
                       threads > 1 ? " x4" : "", Rate(lockstep).c_str(), rate / lockstep));
        }
    }
    host_->Quit();
    host_ = StartHost(default_folder_, "default", false);
}

// Polls until the host and the reference have every published frame, or neither took one for
// two seconds and a round trip.
void Bench::WaitQuiet(HostProcess* host, SubReference* reference, uint64_t published) {
    uint64_t last_host = UINT64_MAX, last_ref = UINT64_MAX;
    uint64_t quiet_since = Monotonic();
    for (;;) {
        Sleep(0.1);
        uint64_t host_frames = host->Ask("report", "report").at(0);
        uint64_t ref_frames = reference->Snapshot().frames;
        if (host_frames >= published && ref_frames >= published) {
            return;
        }
        if (host_frames != last_host || ref_frames != last_ref) {
            last_host = host_frames;
            last_ref = ref_frames;
            quiet_since = Monotonic();
        } else if (Monotonic() - quiet_since > 2000000 + rtt_ms_ * 1000ULL) {
            return;
        }
    }
}

void Bench::Paced() {
    EnsureOpen(host_.get(), std::max<uint32_t>(host_->opened, 1));
    SubReference reference;
    if (!reference.Start(mqtt_->port(), gateways_.RawTopic(0))) {
        Fail("mosquitto_sub did not start");
    }
    Sleep(1 + 3 * RttSeconds());  // subscribed
    host_->Ask("watch on", "ok");
    reference.Reset();
    PacedStream stream;
    if (!stream.Start(gateway_link_->port(), &gateways_, 1, kStreamRate)) {
        Fail("the gateways did not connect");
    }
    Sleep(options_.paced_seconds);
    const uint64_t published = stream.Stop();
    WaitQuiet(host_.get(), &reference, published);
    std::vector<uint64_t> report = host_->Ask("report", "report");
    host_->Ask("watch off", "ok");
    SubReference::Figures ref = reference.Snapshot();
    const double rtt_ms = rtt_ms_;
    auto figures = [&](uint64_t frames, uint64_t p50, uint64_t p99) {
        return Format("lost %" PRIu64 " of %" PRIu64 ", p50 %s, p99 %s (p99 - RTT %s)",
                      published > frames ? published - frames : 0, published, Ms(p50 / 1e3).c_str(),
                      Ms(p99 / 1e3).c_str(), Ms(std::max(0.0, p99 / 1e3 - rtt_ms)).c_str());
    };
    Add(Format("paced %.0f frames/s, 1 device", kStreamRate),
        figures(report.at(0), report.at(1), report.at(2)),
        "mosquitto_sub " + figures(ref.frames, ref.p50_us, ref.p99_us));
}

void Bench::BlackHole() {
    EnsureOpen(host_.get(), std::max<uint32_t>(host_->opened, 1));
    // The gateway's side, straight at the broker: when each frame arrived.
    std::mutex lock;
    std::map<uint32_t, uint64_t> arrivals;
    MqttPeer gateway;
    gateway.OnPublish([&](const std::string&, const uint8_t* payload, size_t length) {
        const uint64_t now = NowRealMicros();
        if (length < 18) {
            return;
        }
        const uint8_t kind = payload[2];
        const size_t record = kind == 1 ? 20 : kind == 3 ? 24 : kind == 4 ? 80 : 0;
        const size_t id_at = kind == 1 ? 4 : 8;
        std::lock_guard<std::mutex> guard(lock);
        for (size_t at = 16; record > 0 && at + record + 2 <= length; at += record) {
            const uint8_t* id = payload + at + id_at;
            uint32_t value =
                (static_cast<uint32_t>(id[0]) << 24 | id[1] << 16 | id[2] << 8 | id[3]) &
                CAN_EFF_MASK;
            arrivals.emplace(value, now);
        }
    });
    if (!gateway.Connect(broker_port_, "farlink-s2d") ||
        !gateway.Subscribe({std::string("/s2d/d/") + kUser + "/+/+/raw"}, 1, 1)) {
        Fail("the gateway side did not subscribe");
    }
    const uint32_t first_id = 0x100000 * (++run_ % 0x100);
    const std::string file = folder_ + "/calls.txt";
    const double before = 2, after = 20;
    const double total = before + options_.blackhole_seconds + after;
    std::vector<uint64_t> answer;
    std::string error;
    std::thread caller([&] {
        try {
            answer = host_->Ask(Format("calls %.3f %u %s", total, first_id, file.c_str()), "calls",
                                total + 3600);
        } catch (const Failure& failure) {
            error = failure.what();
        }
    });
    Sleep(before);
    mqtt_->BlackHole(static_cast<uint32_t>(options_.blackhole_seconds * 1000));
    caller.join();
    if (!error.empty()) {
        throw Failure(error);
    }
    Sleep(5);  // late deliveries
    gateway.Close();

    std::ifstream calls(file);
    uint64_t count = 0, failed = 0, failed_delivered = 0, sent_lost = 0;
    double latest = 0, longest = 0;
    uint32_t id, sent;
    uint64_t start_us, end_us;
    std::lock_guard<std::mutex> guard(lock);
    while (calls >> id >> sent >> start_us >> end_us) {
        ++count;
        longest = std::max(longest, (end_us - start_us) / 1e6);
        auto arrived = arrivals.find(id & CAN_EFF_MASK);
        if (sent == 0) {
            ++failed;
            if (arrived != arrivals.end()) {
                ++failed_delivered;
                if (arrived->second > end_us) {
                    latest = std::max(latest, (arrived->second - end_us) / 1e6);
                }
            }
        } else if (arrived == arrivals.end()) {
            ++sent_lost;
        }
    }
    Add(Format("black hole %.0f s, transmits", options_.blackhole_seconds),
        Format("%" PRIu64 " calls, %" PRIu64 " reported failed, %" PRIu64
               " of them delivered later (up to %s after the call returned); %" PRIu64
               " reported sent, never delivered; longest call %s",
               count, failed, failed_delivered, Secs(latest).c_str(), sent_lost,
               Took(longest).c_str()),
        "");
}

// The reset scenarios: kind "reset", "resets", "reset-norest" or "reset-silentrest".
void Bench::Outage(const std::string& kind) {
    const uint32_t devices = std::min<uint32_t>(options_.reset_devices, TARN_MAX_DEVICES);
    EnsureOpen(host_.get(), devices);
    SubReference reference;
    if (!reference.Start(mqtt_->port(), std::string("/d2s/") + kUser + "/+/+/raw")) {
        Fail("mosquitto_sub did not start");
    }
    Sleep(1 + 3 * RttSeconds());
    host_->Ask("watch on tick", "ok");
    reference.Reset();
    PacedStream stream;
    if (!stream.Start(gateway_link_->port(), &gateways_, devices, kStreamRate)) {
        Fail("the gateways did not connect");
    }
    Sleep(3);

    // Marks the moment, then waits until both receivers have a frame published after it (or
    // the limit passed); the seconds each took, -1 for none.
    auto until_flowing = [&](uint64_t since_us, double limit_s, double* host_s, double* ref_s) {
        host_->Ask("mark " + std::to_string(since_us), "ok");
        reference.Mark(since_us);
        *host_s = *ref_s = -1;
        const uint64_t give_up = Monotonic() + static_cast<uint64_t>(limit_s * 1e6);
        while ((*host_s < 0 || *ref_s < 0) && Monotonic() < give_up) {
            Sleep(0.05);
            uint64_t host_first = host_->Ask("report", "report").at(3);
            uint64_t ref_first = reference.Snapshot().first_after_mark_us;
            if (host_first != 0 && *host_s < 0) {
                *host_s = (host_first - since_us) / 1e6;
            }
            if (ref_first != 0 && *ref_s < 0) {
                *ref_s = (ref_first - since_us) / 1e6;
            }
        }
    };
    double host_again = -1, ref_again = -1;
    std::string what, note;
    if (kind == "reset") {
        what = Format("one reset, %u device%s open", devices, devices == 1 ? "" : "s");
        const uint64_t reset_us = NowRealMicros();
        mqtt_->ResetAll();
        until_flowing(reset_us, options_.recover_limit, &host_again, &ref_again);
    } else if (kind == "resets") {
        what = Format("%u resets %.0f s apart", options_.resets, options_.reset_gap);
        uint64_t reset_us = 0;
        for (uint32_t index = 0; index < options_.resets; ++index) {
            if (index > 0) {
                Sleep(options_.reset_gap);
            }
            reset_us = NowRealMicros();
            mqtt_->ResetAll();
        }
        until_flowing(reset_us, options_.recover_limit, &host_again, &ref_again);
    } else {
        // The REST and credential services refuse every connection, or take them and never
        // answer, from just before the reset until frames flow again or the time is up.
        const bool silent = kind == "reset-silentrest";
        what = silent ? "reset, REST service silent" : "reset, REST service unreachable";
        const uint32_t away_ms = static_cast<uint32_t>(options_.recover_limit * 2000);
        for (DelayProxy* service : {rest_.get(), cred_.get()}) {
            silent ? service->BlackHole(away_ms) : service->Refuse(away_ms);
        }
        const uint64_t reset_us = NowRealMicros();
        mqtt_->ResetAll();
        until_flowing(reset_us, options_.norest_seconds, &host_again, &ref_again);
        for (DelayProxy* service : {rest_.get(), cred_.get()}) {
            silent ? service->BlackHole(0) : service->Refuse(0);
        }
        if (host_again < 0) {
            const double unreachable = (NowRealMicros() - reset_us) / 1e6;
            double ignored = 0;
            until_flowing(reset_us, options_.recover_limit, &host_again, &ignored);
            note = Format(" (the service back after %s)", Secs(unreachable).c_str());
        }
    }
    Sleep(3);
    const uint64_t published = stream.Stop();
    WaitQuiet(host_.get(), &reference, published);
    std::vector<uint64_t> report = host_->Ask("report", "report");
    host_->Ask("watch off", "ok");
    SubReference::Figures ref = reference.Snapshot();
    auto again = [](double seconds) { return seconds < 0 ? std::string("never") : Secs(seconds); };
    const uint64_t host_lost = published > report.at(0) ? published - report.at(0) : 0;
    const uint64_t ref_lost = published > ref.frames ? published - ref.frames : 0;
    const double longest_call = std::max(report.at(4), report.at(5)) / 1e6;
    Add(what,
        Format("frames again after %s%s, %" PRIu64 " of %" PRIu64
               " frames lost, longest receive or state call %s, longest transmit %s (%" PRIu64
               " of %" PRIu64 " failed)",
               again(host_again).c_str(), note.c_str(), host_lost, published,
               Took(longest_call).c_str(), Took(report.at(6) / 1e6).c_str(), report.at(8),
               report.at(7)),
        Format("mosquitto_sub frames again after %s, %" PRIu64 " lost", again(ref_again).c_str(),
               ref_lost));
}

void Bench::Finish(bool graceful) {
    {
        std::lock_guard<std::mutex> guard(finish_lock_);
        if (finished_) {
            return;
        }
        finished_ = true;
    }
    if (graceful) {
        host_.reset();
    }
    if (emulator_started_ && RunProgram(Emulator({"stop", "--dir", folder_ + "/emu"}), 30) != 0) {
        std::fprintf(stderr, "farlink_bench: the emulator's stop failed\n");
    }
    Stop(&broker_pid_);
    std::error_code ignored;
    if (!folder_.empty() && std::getenv("FARLINK_KEEP") == nullptr) {
        std::filesystem::remove_all(folder_, ignored);
    }
}

// ---- options ------------------------------------------------------------------------------------

std::vector<std::string> CommaList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

std::vector<uint32_t> NumberList(const std::string& text) {
    std::vector<uint32_t> numbers;
    for (const std::string& item : CommaList(text)) {
        numbers.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10)));
    }
    return numbers;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int index = 1; index < argc; index += 2) {
        const std::string name = argv[index];
        if (index + 1 >= argc) {
            std::fprintf(stderr, "farlink_bench: %s wants a value\n", name.c_str());
            return false;
        }
        const std::string value = argv[index + 1];
        const double number = std::atof(value.c_str());
        if (name == "--rtts") {
            options->rtts = NumberList(value);
        } else if (name == "--links") {
            options->links = CommaList(value);
        } else if (name == "--scenarios") {
            options->scenarios = CommaList(value);
        } else if (name == "--devices") {
            options->devices = NumberList(value);
        } else if (name == "--threads") {
            options->threads = static_cast<uint32_t>(std::max(1.0, number));
        } else if (name == "--seconds") {
            options->seconds = number;
        } else if (name == "--paced-seconds") {
            options->paced_seconds = number;
        } else if (name == "--blackhole-seconds") {
            options->blackhole_seconds = number;
        } else if (name == "--reset-devices") {
            options->reset_devices = static_cast<uint32_t>(std::max(1.0, number));
        } else if (name == "--resets") {
            options->resets = static_cast<uint32_t>(std::max(1.0, number));
        } else if (name == "--reset-gap") {
            options->reset_gap = number;
        } else if (name == "--norest-seconds") {
            options->norest_seconds = number;
        } else if (name == "--recover-limit") {
            options->recover_limit = number;
        } else if (name == "--library") {
            options->library = value;
        } else {
            std::fprintf(stderr, "farlink_bench: unknown option %s\n", name.c_str());
            return false;
        }
    }
    for (const std::string& scenario : options->scenarios) {
        if (std::find(std::begin(kScenarios), std::end(kScenarios), scenario) ==
            std::end(kScenarios)) {
            std::fprintf(stderr, "farlink_bench: unknown scenario %s\n", scenario.c_str());
            return false;
        }
    }
    for (const std::string& link : options->links) {
        if (link != "mqtt" && link != "rest") {
            std::fprintf(stderr, "farlink_bench: unknown link %s (mqtt, rest)\n", link.c_str());
            return false;
        }
    }
    if (options->seconds <= 0 || options->paced_seconds <= 0 || options->rtts.empty()) {
        std::fprintf(stderr, "farlink_bench: the durations and round trips must be given\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (const char* folder = std::getenv("FARLINK_HOST")) {
        return RunHost(folder);
    }
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        return 2;
    }
    Bench bench(options);
    HandleSignals([&bench] { bench.Finish(false); });
    int status = 0;
    try {
        bench.Prepare();
        bench.Run();
    } catch (const Failure& failure) {
        std::fprintf(stderr, "farlink_bench: %s\n", failure.what());
        status = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "farlink_bench: %s\n", error.what());
        status = 1;
    }
    bench.Finish(true);
    CleanUp();
    return status;
}

// The session's recovery against the cloud emulator: Communication itself, with the service
// thread, linked into this program so that the replaceable clock can carry the MQTT client's
// back-off (1 s ... 128 s) past its end in a moment. The reinitialisation that follows runs in
// real time, one attempt per second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../support/communication_probe.h"
#include "../support/loopback.h"
#include "../support/mosquitto.h"
#include "../support/test_clock.h"
#include "api/device_registry.h"
#include "cloud/communication.h"
#include "cloud/settings.h"
#include "e2e_support.h"
#include "log/logger.h"
#include "platform/platform.h"

namespace {

using e2e::Emulator;
using e2e::WaitUntil;

const char kUser[] = "demo";
const char kPassword[] = "demo-pass-2026";

class RawTopicObserver : public IObserver {
public:
    int32_t OnMessage(const MqttMessage* message) override {
        std::string topic(message->topic, message->topic_len);
        if (topic == "/d2s/demo/can-common/TG2C0001/raw") {
            ++raw_messages;
        }
        return 0;
    }
    std::atomic<int> raw_messages{0};
};

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(emulator_.Start());
        communication_.SetServerInfo("localhost", emulator_.rest_port(), "localhost",
                                     emulator_.cred_port());
        ASSERT_EQ(communication_.ConnectServer(kUser, kPassword), 0);
        DeviceEntry entry;
        ASSERT_TRUE(communication_.CopyDeviceEntry(0, &entry));
        ASSERT_EQ(communication_.SubscribeDevice(&entry), 0);
        communication_.AttachObserver(&observer_);
    }
    void TearDown() override {
        communication_.DisconnectServer();
        emulator_.Stop();
    }

    // This test's part of cloud.log.
    std::string Log() const { return log_.Text(); }
    size_t LogLines(const std::string& text) const { return log_.Lines(text); }

    // Takes the broker and the credential endpoint away: each attempt finds no broker, logs
    // in again and asks for new credentials at once (which fails). The clock pushes the back-off
    // (1, 2, 4 ... 128 s) past its end, after which an attempt comes every second.
    void ForceReinitialisation() {
        emulator_.Ctl("cred fail 404");
        emulator_.Ctl("broker stop");
        ASSERT_TRUE(WaitUntil([&] { return LogLines("mqtt disconnected callback.") > 0; }));
        ASSERT_TRUE(WaitUntil(
            [&] {
                clock_.Advance(130000);
                return LogLines("[ERR] Fail to get mqtt info from auth server!") >= 9;
            },
            std::chrono::seconds(40)));
        // One reading of the log: the last attempt may still be under way.
        std::string log = Log();
        EXPECT_GE(e2e::CountLines(log, "mqtt reconnect failed! reinit mqtt ... ") + 1,
                  e2e::CountLines(log, "MQTT will reconnect..."))
            << "no broker: every attempt asks for new credentials";
    }

    Emulator emulator_;
    TestClock clock_{TestClock::kRunning};
    Communication communication_{ReadConfigSettings(FilesFolder())};  // the emulator's CA
    RawTopicObserver observer_;
    e2e::LogTail log_;
};

TEST_F(RecoveryTest, CredentialEndpointDownDuringReinitialisationIsRetriedEverySecond) {
    ForceReinitialisation();

    size_t failures = LogLines("[ERR] Fail to get mqtt info from auth server!");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] { return LogLines("[ERR] Fail to get mqtt info from auth server!") >= failures + 3; }));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1800));  // about one attempt per second
    EXPECT_LE(elapsed, std::chrono::seconds(6));

    size_t subscribed = LogLines("subscribe topic: /d2s/demo/can-common/TG2C0001/");
    emulator_.Ctl("cred recover");
    emulator_.Ctl("broker start");
    ASSERT_TRUE(WaitUntil([&] {
        return LogLines("subscribe topic: /d2s/demo/can-common/TG2C0001/") >= subscribed + 7;
    }));
    EXPECT_TRUE(CommunicationProbe::ServiceRunning(communication_));

    // Every listed topic was subscribed again: the gateway's packages arrive once more.
    int before = observer_.raw_messages;
    ASSERT_TRUE(WaitUntil(
        [&] {
            emulator_.Ctl("publish TG2C0001 kind=1 records='[{\"channel\":0,\"id\":1,\"dlc\":0}]'");
            return observer_.raw_messages > before;
        },
        std::chrono::seconds(15)));
}

// The account's MQTT token rotates while the credential endpoint is up: the broker drops the
// session and refuses its old password. The first automatic attempt (1 s of back-off, pushed
// by the clock) is refused, the refusal is written in words, and a second later the session
// asks for new credentials, instead of backing off for minutes with the old ones.
TEST_F(RecoveryTest, ARotatedTokenIsReplacedAtTheFirstRefusal) {
    size_t connects = LogLines("mqtt connect success.");
    emulator_.Ctl("rotate-token demo");
    ASSERT_TRUE(WaitUntil([&] { return LogLines("mqtt disconnected callback.") > 0; }));
    clock_.Advance(1000);
    ASSERT_TRUE(WaitUntil([&] {
        return LogLines("[ERR] mqtt broker refused the session's credentials: CONNACK ") > 0;
    }));
    std::string log = Log();
    EXPECT_TRUE(log.find("credentials: CONNACK 5, not authorized") != std::string::npos ||
                log.find("credentials: CONNACK 4, bad user name or password") != std::string::npos)
        << log;
    ASSERT_TRUE(WaitUntil([&] { return LogLines("mqtt connect success.") > connects; }));
    EXPECT_EQ(LogLines("MQTT will reconnect..."), 1u) << "one attempt with the old token";
    EXPECT_EQ(LogLines("tarn_iot_mqtt_yield_once error"), 0u);

    int before = observer_.raw_messages;
    ASSERT_TRUE(WaitUntil([&] {
        emulator_.Ctl("publish TG2C0001 kind=1 records='[{\"channel\":0,\"id\":1,\"dlc\":0}]'");
        return observer_.raw_messages > before;
    }));
}

// The broker goes away and the credential endpoint names another one: the attempt that finds
// the old broker gone asks for new credentials at once and connects where they point, a
// second after the loss (not after the back-off), and the device's topics are renewed there.
TEST_F(RecoveryTest, AReconnectionReachesANewlyNamedBroker) {
    Mosquitto other(Mosquitto::kAnonymous);
    ASSERT_TRUE(other.Start());
    emulator_.Ctl("cred broker host=127.0.0.1 port=" + std::to_string(other.port()));
    emulator_.Ctl("broker stop");
    ASSERT_TRUE(WaitUntil([&] { return LogLines("mqtt disconnected callback.") > 0; }));
    clock_.Advance(1000);
    const std::string target = "mqtt connecting to 127.0.0.1:" + std::to_string(other.port());
    ASSERT_TRUE(
        WaitUntil([&] { return LogLines("mqtt reconnected.") > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(LogLines(target), 1u) << Log();
    EXPECT_EQ(LogLines("MQTT will reconnect..."), 1u) << "one attempt";
    EXPECT_TRUE(WaitUntil(
        [&] { return communication_.SessionState() == static_cast<uint32_t>(TARN_SESSION_UP); }));
    EXPECT_GE(LogLines("subscribe topic: /d2s/demo/can-common/TG2C0001/"), 14u)
        << "the seven topics at the open and again at the new broker";
}

// A disconnect while a reconnection waits for a broker that takes the connection and says
// nothing (no CONNACK; over TLS, no handshake: 10 s of waiting) ends that attempt at once.
TEST_F(RecoveryTest, ADisconnectEndsAReconnectionThatWaitsForASilentBroker) {
    loopback::Listener silent;  // the system takes its connections; nobody reads them
    const std::string port = std::to_string(silent.port());
    emulator_.Ctl("cred broker host=127.0.0.1 port=" + port + " tls_port=" + port);
    emulator_.Ctl("broker stop");
    ASSERT_TRUE(WaitUntil([&] { return LogLines("mqtt disconnected callback.") > 0; }));
    clock_.Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return LogLines("mqtt connecting to 127.0.0.1:" + port) > 0; },
                          std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the wait
    auto start = std::chrono::steady_clock::now();
    communication_.DisconnectServer();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << Log();
    EXPECT_FALSE(CommunicationProbe::ServiceRunning(communication_));
}

TEST_F(RecoveryTest, DisconnectDuringReinitialisationEndsTheLoopThenLogsOut) {
    ForceReinitialisation();
    auto start = std::chrono::steady_clock::now();
    communication_.DisconnectServer();
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    EXPECT_FALSE(CommunicationProbe::ServiceRunning(communication_));
    EXPECT_TRUE(CommunicationProbe::Topics(communication_).empty());
    EXPECT_EQ(CommunicationProbe::ObserverCount(communication_), 0u);
    std::string log = Log();
    size_t loop_exit = log.rfind("mqtt loop exit.");
    size_t logout = log.rfind("logout...");
    ASSERT_NE(loop_exit, std::string::npos);
    ASSERT_NE(logout, std::string::npos);
    EXPECT_LT(loop_exit, logout);
}

// While the broker is away and a reconnection waits for its back-off, the service thread
// sleeps until the attempt is due: a few clock reads per step instead of a loop that tests
// the timer without pause (and holds the MQTT lock meanwhile). Once the clock says the attempt
// is due it is made within a step, and a disconnect ends the wait at once.
TEST_F(RecoveryTest, APendingReconnectionSleepsUntilItIsDue) {
    emulator_.Ctl("broker stop");
    ASSERT_TRUE(WaitUntil([&] { return LogLines("mqtt disconnected callback.") > 0; }));
    uint64_t reads = clock_.reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first wait is 1 s
    EXPECT_LT(clock_.reads() - reads, 500u);
    EXPECT_EQ(LogLines("MQTT will reconnect..."), 0u);

    clock_.Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return LogLines("MQTT will reconnect...") == 1; },
                          std::chrono::seconds(5)));
    reads = clock_.reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next wait is 2 s
    EXPECT_LT(clock_.reads() - reads, 500u);
    EXPECT_EQ(LogLines("MQTT will reconnect..."), 1u);

    auto start = std::chrono::steady_clock::now();
    CommunicationProbe::StopService(communication_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(CommunicationProbe::ServiceRunning(communication_));
}

TEST_F(RecoveryTest, ConnectingAgainReplacesTheRunningSession) {
    EXPECT_EQ(communication_.ConnectServer(kUser, kPassword), 0);
    EXPECT_TRUE(CommunicationProbe::ServiceRunning(communication_));
    EXPECT_GE(LogLines("mqtt disconnecting..."), 1u);
    EXPECT_GE(LogLines("mqtt loop exit."), 1u);
    // The new client table is empty until the device topics are subscribed again.
    EXPECT_TRUE(CommunicationProbe::ResubscribeAll(communication_));
    int before = observer_.raw_messages;
    ASSERT_TRUE(WaitUntil(
        [&] {
            emulator_.Ctl("publish TG2C0001 kind=1 records='[{\"channel\":0,\"id\":1,\"dlc\":0}]'");
            return observer_.raw_messages > before;
        },
        std::chrono::seconds(10)));
}

// Three keep-alive intervals pass: each time a PINGREQ goes out and its PINGRESP comes back,
// so the session stays (a PINGRESP that never arrived would end it at the next interval).
TEST_F(RecoveryTest, KeepAlivePingsAreAnsweredAndTheSessionStays) {
    for (int interval = 0; interval < 3; ++interval) {
        clock_.Advance(61000);
        // The service thread yields every 10 ms: time enough for the ping and its answer.
        platform::SleepMillis(500);
    }
    EXPECT_EQ(LogLines("mqtt disconnected callback."), 0u) << Log();
    int before = observer_.raw_messages;
    ASSERT_TRUE(WaitUntil([&] {
        emulator_.Ctl("publish TG2C0001 kind=1 records='[{\"channel\":0,\"id\":1,\"dlc\":0}]'");
        return observer_.raw_messages > before;
    }));
}

// A device-list refresh on one thread and device opens (entry copies) on another: the reader
// sees the old list or the new one, never an emptied or half-written entry. A host reads the
// record itself, without any lock, through the pointer TCLOUD_GetUserData gives: a relogin
// that brings the same account and list must not write under it (ThreadSanitizer's build
// reports it if one does).
TEST_F(RecoveryTest, RefreshingTheListNeverShowsATornEntryToAReader) {
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::atomic<int> reads{0};
    const UserData* host_view = communication_.GetUserData();
    std::thread reader([&] {
        while (!done) {
            DeviceEntry entry;
            if (!communication_.CopyDeviceEntry(1, &entry) ||
                std::strncmp(entry.devid, "TG4G0002", sizeof entry.devid) != 0 ||
                entry.index != 1 || entry.can_count != 2) {
                ++bad_reads;
            }
            if (host_view->device_count != 2 || host_view->devices[1].devid[3] != 'G' ||
                host_view->name[0] != 'd' || host_view->mobile[0] != '+') {
                ++bad_reads;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(CommunicationProbe::QueryDevices(communication_, communication_.GetUserData()));
        communication_.UpdateUserData();
        EXPECT_EQ(CommunicationProbe::Relogin(communication_), 0);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(bad_reads.load(), 0);
}

// The relogin before each reconnection attempt fetches the device list again. A reply that
// cannot be used must not take the account's devices away until the next relogin; a usable
// reply that lists nothing does replace the list.
TEST_F(RecoveryTest, AReloginWithAnUnusableDeviceListKeepsTheListItHad) {
    const char* const unusable[] = {"mode devices no-data", "mode devices status-500",
                                    "mode devices not-json", "mode devices drop"};
    for (const char* setup : unusable) {
        emulator_.Ctl("reset");
        ASSERT_EQ(CommunicationProbe::Relogin(communication_), 0);
        emulator_.Ctl(setup);
        size_t kept = LogLines("the 2 listed devices are kept");
        EXPECT_EQ(CommunicationProbe::Relogin(communication_), 0) << setup;
        EXPECT_EQ(communication_.GetUserData()->device_count, 2u) << setup;
        DeviceEntry entry;
        EXPECT_TRUE(communication_.CopyDeviceEntry(1, &entry)) << setup;
        EXPECT_STREQ(entry.devid, "TG4G0002") << setup;
        EXPECT_EQ(LogLines("the 2 listed devices are kept"), kept + 1) << setup;
    }
    emulator_.Ctl("reset");
    emulator_.Ctl("mode devices empty");
    EXPECT_EQ(CommunicationProbe::Relogin(communication_), 0);
    EXPECT_EQ(communication_.GetUserData()->device_count, 0u);
    emulator_.Ctl("reset");
    EXPECT_EQ(CommunicationProbe::Relogin(communication_), 0);
    EXPECT_EQ(communication_.GetUserData()->device_count, 2u);
}

// A host that never disconnects: the object's end stops and joins the service thread before
// the client record and the rest of the object go.
TEST(UnloadTest, DestroyingARunningSessionEndsTheServiceThreadFirst) {
    Emulator emulator;
    ASSERT_TRUE(emulator.Start());
    size_t log_start = e2e::ReadFile(e2e::Folder() + "/cloud.log").size();
    auto communication = std::make_unique<Communication>(ReadConfigSettings(FilesFolder()));
    communication->SetServerInfo("localhost", emulator.rest_port(), "localhost",
                                 emulator.cred_port());
    ASSERT_EQ(communication->ConnectServer(kUser, kPassword), 0);
    ASSERT_TRUE(CommunicationProbe::ServiceRunning(*communication));
    RawTopicObserver observer;
    communication->AttachObserver(&observer);

    auto start = std::chrono::steady_clock::now();
    communication.reset();
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    std::string log = e2e::ReadFile(e2e::Folder() + "/cloud.log").substr(log_start);
    EXPECT_EQ(e2e::CountLines(log, "mqtt loop exit."), 1u);
    emulator.Stop();
}

// Two programs of one account with the service's own client id: the broker gives the id to the
// newer connection each time. Within two take-overs one session says it was taken over and stops
// (IsConnected's view too); the other keeps the session and gets every package sent from then
// on, and the first never takes it back on its own.
TEST(TakeOverTest, TwoSessionsOfOneAccountSettleAndTheLoserSaysWhy) {
    Emulator emulator;
    ASSERT_TRUE(emulator.Start());
    TestClock clock(TestClock::kRunning);
    struct Program {
        DeviceRegistry registry{ReadConfigSettings(FilesFolder())};
        RawTopicObserver observer;
        uint32_t State() { return registry.communication().SessionState(); }
    } first, second;
    for (Program* program : {&first, &second}) {
        program->registry.SetServerInfo("localhost", emulator.rest_port(), "localhost",
                                        emulator.cred_port());
        ASSERT_EQ(program->registry.ConnectServer(kUser, kPassword), 0);
        DeviceEntry entry;
        ASSERT_TRUE(program->registry.communication().CopyDeviceEntry(0, &entry));
        ASSERT_EQ(program->registry.communication().SubscribeDevice(&entry), 0);
        program->registry.communication().AttachObserver(&program->observer);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            clock.Advance(500);
            return first.State() == TARN_SESSION_TAKEN_OVER ||
                   second.State() == TARN_SESSION_TAKEN_OVER;
        },
        std::chrono::seconds(20)));
    Program& loser = first.State() == TARN_SESSION_TAKEN_OVER ? first : second;
    Program& keeper = &loser == &first ? second : first;
    std::string log = e2e::ReadFile(e2e::Folder() + "/cloud.log");
    EXPECT_NE(log.find("[ERR] mqtt session taken over by another program with client id "
                       "appuser:demo (account demo): set mqtt_client_id=unique in config.ini, or "
                       "stop the other program\n"),
              std::string::npos);
    EXPECT_EQ(loser.registry.IsConnected(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return keeper.State() == TARN_SESSION_UP; }));
    EXPECT_EQ(keeper.registry.IsConnected(), 1u);

    // From now on nothing changes hands: every package reaches the keeper.
    clock.Advance(30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int before = keeper.observer.raw_messages;
    int loser_before = loser.observer.raw_messages;
    for (int i = 0; i < 5; ++i) {
        emulator.Ctl("publish TG2C0001 kind=1 records='[{\"channel\":0,\"id\":1,\"dlc\":0}]'");
    }
    EXPECT_TRUE(WaitUntil([&] { return keeper.observer.raw_messages == before + 5; }));
    EXPECT_EQ(loser.State(), static_cast<uint32_t>(TARN_SESSION_TAKEN_OVER));
    EXPECT_EQ(loser.observer.raw_messages, loser_before) << "it never took the session back";

    // A connect of the program that lost starts afresh.
    keeper.registry.DisconnectServer();
    EXPECT_EQ(loser.registry.ConnectServer(kUser, kPassword), 0);
    EXPECT_EQ(loser.State(), static_cast<uint32_t>(TARN_SESSION_UP));
    EXPECT_EQ(loser.registry.IsConnected(), 1u);
    loser.registry.DisconnectServer();
    emulator.Stop();
}

}  // namespace

int main(int argc, char** argv) { return e2e::RelocatedMain(argc, argv, "recovery_e2e_tests"); }

#include "cloud/communication.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cloud/account_replies.h"
#include "cloud/connect_cause.h"
#include "cloud/settings.h"
#include "cloud/yield_throttle.h"
#include "iot/iot_network.h"
#include "log/logger.h"
#include "platform/platform.h"
#include "support/communication_probe.h"
#include "support/loopback.h"

namespace {

TEST(CommunicationTest, ServerInfoKeepsTheLowSixteenBitsOfEachPort) {
    Communication communication;
    communication.SetServerInfo("rest.example", 0x1234567, "auth.example", 65536 + 8143);
    ServerSettings settings = CommunicationProbe::Settings(communication);
    EXPECT_EQ(settings.rest_host, "rest.example");
    EXPECT_EQ(settings.rest_port, 0x4567);
    EXPECT_EQ(settings.mqtt_host, "auth.example");
    EXPECT_EQ(settings.mqtt_port, 8143);
}

TEST(CommunicationTest, CopiesTheEntryWithTheRequestedIndex) {
    Communication communication;
    UserData* record = communication.GetUserData();
    record->device_count = 2;
    record->devices[0].index = 0;
    std::strcpy(record->devices[0].devid, "first");
    record->devices[1].index = 1;
    std::strcpy(record->devices[1].devid, "second");
    DeviceEntry entry{};
    ASSERT_TRUE(communication.CopyDeviceEntry(1, &entry));
    EXPECT_STREQ(entry.devid, "second");
    EXPECT_FALSE(communication.CopyDeviceEntry(2, &entry));
    record->device_count = 0;
    EXPECT_FALSE(communication.CopyDeviceEntry(0, &entry));
}

class RecordingObserver : public IObserver {
public:
    RecordingObserver(std::vector<std::string>* log, std::string name)
        : log_(log), name_(std::move(name)) {}
    int32_t OnMessage(const MqttMessage* message) override {
        log_->push_back(name_ + ":" + std::string(message->topic, message->topic_len) + ":" +
                        std::to_string(message->payload_len) +
                        (message->payload == nullptr ? ":null" : ""));
        return 0;
    }

private:
    std::vector<std::string>* log_;
    std::string name_;
};

// Each login reply decides afresh: a refusal after an accepted login leaves the session
// refused, yet its token is taken, and the account names stay those of the accepted one.
TEST(CommunicationTest, EveryLoginReplyDecidesAfreshAndGivesItsToken) {
    Communication communication;
    LoginReply accepted;
    accepted.token_read = true;
    accepted.token = "first";
    accepted.accepted = true;
    accepted.owner = "ann";
    std::strcpy(accepted.name, "ann");
    CommunicationProbe::TakeLoginReply(communication, accepted);
    EXPECT_TRUE(CommunicationProbe::LoggedIn(communication));
    EXPECT_EQ(CommunicationProbe::Token(communication), "first");

    LoginReply refused;
    refused.token_read = true;
    refused.token = "second";
    CommunicationProbe::TakeLoginReply(communication, refused);
    EXPECT_FALSE(CommunicationProbe::LoggedIn(communication));
    EXPECT_EQ(CommunicationProbe::Token(communication), "second");
    EXPECT_STREQ(communication.GetUserData()->name, "ann");

    LoginReply without_token;  // a "jwt" that could not be read: the last token stays
    CommunicationProbe::TakeLoginReply(communication, without_token);
    EXPECT_EQ(CommunicationProbe::Token(communication), "second");
}

TEST(ObserverListTest, EveryObserverSeesEveryMessageInRegistrationOrder) {
    Communication communication;
    std::vector<std::string> log;
    RecordingObserver first(&log, "a"), second(&log, "b"), third(&log, "c");
    communication.AttachObserver(&first);
    communication.AttachObserver(&second);
    communication.AttachObserver(&first);  // already listed: not added again
    communication.AttachObserver(&third);
    EXPECT_EQ(CommunicationProbe::ObserverCount(communication), 3u);

    std::string topic(150, 't');  // not terminated, longer than any log buffer
    MqttMessage message{topic.data(), 150, nullptr, 0};
    CommunicationProbe::Notify(communication, &message);
    EXPECT_EQ(log, (std::vector<std::string>{"a:" + topic + ":0:null", "b:" + topic + ":0:null",
                                             "c:" + topic + ":0:null"}));

    log.clear();
    communication.DetachObserver(&second);
    communication.DetachObserver(&second);
    const uint8_t payload[3] = {1, 2, 3};
    MqttMessage short_message{"x/y", 3, payload, 3};
    CommunicationProbe::Notify(communication, &short_message);
    EXPECT_EQ(log, (std::vector<std::string>{"a:x/y:3", "c:x/y:3"}));

    communication.DetachAllObservers();
    EXPECT_EQ(CommunicationProbe::ObserverCount(communication), 0u);
    log.clear();
    CommunicationProbe::Notify(communication, &short_message);
    EXPECT_TRUE(log.empty());
}

TEST(TopicListTest, OwnsStableCopiesAndRemovesEveryEqualText) {
    Communication communication;
    char topic[] = "/d2s/o/t/i/raw";
    const char* stored = CommunicationProbe::AddTopic(communication, topic);
    topic[1] = 'X';  // the list holds its own copy
    EXPECT_STREQ(stored, "/d2s/o/t/i/raw");
    for (int i = 0; i < 200; ++i) {
        CommunicationProbe::AddTopic(communication,
                                     ("/d2s/o/t/" + std::to_string(i) + "/raw").c_str());
    }
    EXPECT_STREQ(stored, "/d2s/o/t/i/raw");  // growing the list does not move the texts
    CommunicationProbe::AddTopic(communication, "/d2s/o/t/i/raw");
    EXPECT_EQ(CommunicationProbe::Topics(communication).size(), 202u);

    CommunicationProbe::RemoveTopic(communication, "/d2s/o/t/i/raw");
    std::vector<std::string> topics = CommunicationProbe::Topics(communication);
    EXPECT_EQ(topics.size(), 200u);
    EXPECT_EQ(topics.front(), "/d2s/o/t/0/raw");
    CommunicationProbe::RemoveTopic(communication, "/d2s/o/t/i/ra");  // only equal texts go
    EXPECT_EQ(CommunicationProbe::Topics(communication).size(), 200u);
    CommunicationProbe::ClearTopics(communication);
    EXPECT_TRUE(CommunicationProbe::Topics(communication).empty());
}

// Opening a device while the session is being taken down: the list may be cleared only between
// two subscriptions, never under one that is still using its stored text (the sanitizer build
// sees the freed text otherwise).
TEST(TopicListTest, ClearingWaitsForASubscriptionInProgress) {
    Communication communication;  // never connected: each subscribe fails at its first topic
    DeviceEntry entry{};
    std::strcpy(entry.owner, "o");
    std::strcpy(entry.devtype, "t");
    std::strcpy(entry.devid, "i");
    std::atomic<bool> done{false};
    std::thread opener([&] {
        for (int i = 0; i < 3000; ++i) {
            EXPECT_EQ(communication.SubscribeDevice(&entry), 1);
        }
        done = true;
    });
    while (!done) {
        CommunicationProbe::ClearTopics(communication);
    }
    opener.join();
}

TEST(DeviceTopicsTest, WithoutAnEntryNothingIsSubscribed) {
    Communication communication;
    EXPECT_EQ(communication.SubscribeDevice(nullptr), 1);
    EXPECT_EQ(communication.UnsubscribeDevice(nullptr), 1);
    EXPECT_TRUE(CommunicationProbe::Topics(communication).empty());
}

TEST(DeviceTopicsTest, ATopicLongerThanTheBufferIsRefusedNotCut) {
    Communication communication;
    DeviceEntry entry{};
    std::memset(entry.owner, 'o', sizeof entry.owner);  // full fields: no terminators
    std::memset(entry.devtype, 't', sizeof entry.devtype);
    std::memset(entry.devid, 'i', sizeof entry.devid);
    EXPECT_EQ(communication.SubscribeDevice(&entry), 1);
    EXPECT_TRUE(CommunicationProbe::Topics(communication).empty());
}

// A subscribed topic may be 126 characters long; the first longer one refuses the device before
// anything is asked of the broker, and cloud.log names it whole. "offline" and "warning" are the
// longest kinds: their topics are 15 characters beside the three fields.
TEST(DeviceTopicsTest, TopicsUpTo126CharactersAreSubscribedALongerOneRefusesTheDevice) {
    for (size_t fields : {111u, 112u}) {
        SCOPED_TRACE(fields);
        Communication communication;  // never connected: a subscription fails once asked for
        DeviceEntry entry{};
        std::memset(entry.owner, 'o', 60);
        std::strcpy(entry.devtype, "can-common");
        std::string devid = std::to_string(platform::RandomU32()) + "-";  // a line of this run
        devid.resize(fields - 60 - 10, 'i');
        std::memcpy(entry.devid, devid.data(), devid.size());
        const std::string offline =
            "/d2s/" + std::string(entry.owner) + "/can-common/" + devid + "/offline";
        ASSERT_EQ(offline.size(), fields + 15);

        EXPECT_EQ(communication.SubscribeDevice(&entry), 1);
        std::ifstream log_file(FilesFolder() + "cloud.log");
        std::string log((std::istreambuf_iterator<char>(log_file)),
                        std::istreambuf_iterator<char>());
        const bool refused =
            log.find("device topic too long: " + offline + "\n") != std::string::npos;
        // Never connected: one line for the seven, naming the first.
        const std::string online =
            "/d2s/" + std::string(entry.owner) + "/can-common/" + devid + "/online";
        const bool asked = log.find("subscribe topic " + online + " failed, ret=-13 "
                                    "(IOT_E_NOT_CONNECTED), and 6 more\n") != std::string::npos;
        // Asked for or not, a failed open leaves none of its topics.
        EXPECT_TRUE(CommunicationProbe::Topics(communication).empty());
        if (offline.size() <= 126) {
            EXPECT_FALSE(refused);
            EXPECT_TRUE(asked) << "the topic was asked for";
        } else {
            EXPECT_TRUE(refused);
            EXPECT_FALSE(asked);
        }
    }
}

TEST(YieldErrorThrottleTest, ARepeatedErrorIsWrittenOncePerFiveSeconds) {
    YieldErrorThrottle throttle;
    int lines = 0;
    uint32_t start = 0xFFFFF000u;  // the tick count wraps during the minute
    for (uint32_t elapsed = 0; elapsed < 60000; elapsed += 10) {
        lines += throttle.ShouldReport(-12, start + elapsed) ? 1 : 0;
    }
    EXPECT_EQ(lines, 12);
    // A changed status is written at once, and so is the old one when it comes back.
    EXPECT_TRUE(throttle.ShouldReport(-13, start + 60000));
    EXPECT_TRUE(throttle.ShouldReport(-12, start + 60010));
    EXPECT_FALSE(throttle.ShouldReport(-12, start + 60020));
}

// A protocol config.ini gives that is neither https nor http fails the connect before anything
// goes out: nothing even connects to the REST service, the cause is a local one at the REST
// service, and cloud.log names the key and the value.
TEST(CommunicationTest, ARefusedProtocolFailsTheConnectBeforeAnythingIsSent) {
    loopback::Listener rest;
    ConfigSettings config;
    config.protocol_refused = true;
    config.refused_protocol = "tls-" + std::to_string(platform::RandomU32());
    Communication communication(config);
    communication.SetServerInfo("127.0.0.1", rest.port(), "127.0.0.1", rest.port());
    EXPECT_EQ(communication.ConnectServer("user", "password"), TARN_CONNECT_LOGIN_FAILED);
    EXPECT_EQ(communication.LastConnectCause(),
              ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_LOCAL).Value());
    EXPECT_EQ(rest.Accept(200), -1) << "a connection reached the REST service";
    std::ifstream log_file(FilesFolder() + "cloud.log");
    std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("[ERR] config.ini: protocol=" + config.refused_protocol +
                       " is neither https nor http: nothing is sent"),
              std::string::npos);
}

// ---- config.ini beside the executable ----------------------------------------------------------

// A transport failure with the route config.ini chose: one refused connect on loopback.
TEST(ConfigChild, ReportAConnectFailure) {
    if (std::getenv("TARN_CONFIG_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of ConfigIniTest";
    }
    Communication communication(ReadConfigSettings(FilesFolder()));
    loopback::ClosedPort closed;
    uint16_t port = closed.port();
    communication.SetServerInfo("127.0.0.1", port, "127.0.0.1", port);
    communication.ConnectServer("user", "password");
    std::printf("reported\n");
}

// Each session's transport reports go where its own settings say, whatever another session in
// the same process chose: a quiet one made first stays quiet, one made after it still reports.
TEST(CommunicationReportTest, EachSessionKeepsItsOwnDiagnosticsRoute) {
    ConfigSettings quiet_settings;
    quiet_settings.diagnostics = iot_report_nowhere;
    Communication quiet(quiet_settings);
    Communication talkative;
    loopback::ClosedPort closed;
    uint16_t port = closed.port();
    quiet.SetServerInfo("127.0.0.1", port, "127.0.0.1", port);
    talkative.SetServerInfo("127.0.0.1", port, "127.0.0.1", port);

    testing::internal::CaptureStdout();
    EXPECT_NE(quiet.ConnectServer("user", "password"), TARN_CONNECT_OK);
    std::string from_quiet = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_NE(talkative.ConnectServer("user", "password"), TARN_CONNECT_OK);
    std::string from_talkative = testing::internal::GetCapturedStdout();
    EXPECT_EQ(from_quiet, "");
    EXPECT_NE(from_talkative.find("ERROR: socket_connect L#"), std::string::npos) << from_talkative;
}

struct ChildRun {
    std::string output;  // the child's standard output
    std::string log;     // its cloud.log
};

// Runs the child test in a copy of this program in a folder of its own, with that config.ini.
ChildRun RunChildBesideConfig(const char* config_text, const char* child) {
    ChildRun run;
    char folder_template[] = "/tmp/tarn_config_XXXXXX";
    const char* folder = mkdtemp(folder_template);
    if (folder == nullptr) {
        run.output = "no temp folder";
        return run;
    }
    std::string dir = folder;
    std::string program = dir + "/cloud_tests_copy";
    {
        std::ifstream source("/proc/self/exe", std::ios::binary);
        std::ofstream target(program, std::ios::binary);
        target << source.rdbuf();
    }
    chmod(program.c_str(), 0700);
    if (config_text != nullptr) {
        std::ofstream(dir + "/config.ini") << config_text;
    }
    std::string command =
        "TARN_CONFIG_CHILD=1 " + program + " --gtest_filter=ConfigChild." + child + " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            run.output += line;
        }
        pclose(pipe);
    }
    std::ifstream log(dir + "/cloud.log");
    run.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    std::remove(program.c_str());
    std::remove((dir + "/config.ini").c_str());
    std::remove((dir + "/cloud.log").c_str());
    rmdir(dir.c_str());
    return run;
}

// The transport's report lines go to standard output unless config.ini's diagnostics sends them
// to cloud.log (one log line each, an error report at the error level) or nowhere.
TEST(ConfigIniTest, DiagnosticsRouteTheTransportReports) {
    struct Case {
        const char* config;
        bool on_stdout;
        bool in_log;
    };
    const Case cases[] = {
        {nullptr, true, false},
        {"[TarnCloud]\ndiagnostics=stdout\n", true, false},
        {"[TarnCloud]\ndiagnostics = Log\n", false, true},
        {"[TarnCloud]\ndiagnostics=none\n", false, false},
        {"[TarnCloud]\ndiagnostics=syslog\n", true, false},
    };
    const std::string report = "ERROR: socket_connect L#";
    for (const Case& c : cases) {
        const char* name = c.config != nullptr ? c.config : "no config.ini";
        ChildRun run = RunChildBesideConfig(c.config, "ReportAConnectFailure");
        ASSERT_NE(run.output.find("reported\n"), std::string::npos) << name << run.output;
        EXPECT_EQ(run.output.find(report) != std::string::npos, c.on_stdout) << name << run.output;
        EXPECT_EQ(run.log.find("[ERR] " + report) != std::string::npos, c.in_log)
            << name << run.log;
        // A value it does not know is named in the log.
        bool unknown = c.config != nullptr && std::strstr(c.config, "syslog") != nullptr;
        EXPECT_EQ(
            run.log.find("[ERR] config.ini: diagnostics=syslog is none of stdout, log, none") !=
                std::string::npos,
            unknown)
            << name << run.log;
    }
}

}  // namespace

// A broker that refuses the session's subscriptions after a reconnection, as a cluster node does
// that cannot serve the session's queue: the emulator's REST and credential servers, and a
// scripted broker that the credential reply names. The session keeps a connection that the
// broker keeps, says which topics are missing, and asks for them again with a growing pause; a
// broker that closes after each refusal is not asked again and again, and is not taken for
// another program that took the session over.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../iot/mqtt_test_support.h"
#include "../support/communication_probe.h"
#include "../support/test_clock.h"
#include "cloud/communication.h"
#include "cloud/settings.h"
#include "e2e_support.h"
#include "log/logger.h"

namespace {

using e2e::Emulator;
using e2e::WaitUntil;

const char kRaw[] = "/d2s/demo/can-common/TG2C0001/raw";
const char kError[] = "/d2s/demo/can-common/TG2C0001/error";

class RefusingBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(emulator_.Start());
        emulator_.Ctl("cred broker host=127.0.0.1 port=" + std::to_string(broker_.port()));
        communication_.SetServerInfo("localhost", emulator_.rest_port(), "localhost",
                                     emulator_.cred_port());
        ASSERT_EQ(communication_.ConnectServer("demo", "demo-pass-2026"), 0);
        DeviceEntry entry;
        ASSERT_TRUE(communication_.CopyDeviceEntry(0, &entry));
        ASSERT_EQ(communication_.SubscribeDevice(&entry), 0);
    }
    void TearDown() override {
        communication_.DisconnectServer();
        emulator_.Stop();
    }
    std::string Log() const { return log_.Text(); }
    size_t LogLines(const std::string& text) const { return log_.Lines(text); }
    uint32_t State() const { return communication_.SessionState(); }
    // Pushes the clock ahead by step until done() holds (each step given a moment of real time).
    bool AdvanceUntil(uint64_t step_ms, const std::function<bool()>& done) {
        return WaitUntil([&] {
            clock_.Advance(step_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return done();
        });
    }

    mqtt_test::ScriptedBroker broker_;
    Emulator emulator_;
    TestClock clock_{TestClock::kRunning};
    Communication communication_{ReadConfigSettings(FilesFolder())};  // the emulator's CA
    e2e::LogTail log_;
};

TEST_F(RefusingBrokerTest, RefusedRenewalsAreLoggedPerTopicAndAskedForAgain) {
    broker_.Refuse(kRaw);
    broker_.Refuse(kError);
    broker_.CloseConnection();
    const std::string refused = " failed, ret=-1 (IOT_E_FAIL): refused by the broker (SUBACK 0x80)";
    ASSERT_TRUE(AdvanceUntil(200, [&] {
        return LogLines("subscribe topic " + std::string(kRaw) + refused) == 1 &&
               LogLines("subscribe topic " + std::string(kError) + refused) == 1;
    })) << Log();
    EXPECT_EQ(State(), static_cast<uint32_t>(TARN_SESSION_SUBSCRIPTIONS_MISSING));
    EXPECT_EQ(broker_.connections(), 2) << "the connection the broker keeps is kept";

    // The missing two are asked for again, alone; once the broker grants them the session is up.
    size_t subscribes = broker_.ReceivedOfType(MQTT_SUBSCRIBE).size();
    ASSERT_TRUE(AdvanceUntil(
        500, [&] { return broker_.ReceivedOfType(MQTT_SUBSCRIBE).size() > subscribes; }));
    EXPECT_EQ(mqtt_test::FiltersOf(broker_.ReceivedOfType(MQTT_SUBSCRIBE).back()),
              (std::vector<std::string>{kRaw, kError}));
    broker_.GrantAll();
    ASSERT_TRUE(AdvanceUntil(500, [&] { return State() == TARN_SESSION_UP; }));
    EXPECT_EQ(broker_.connections(), 2);
    EXPECT_GE(LogLines("subscribe topic: " + std::string(kRaw)), 2u);
}

TEST_F(RefusingBrokerTest, ABrokerThatClosesAfterEachRefusalIsNeitherStormedNorATakeOver) {
    broker_.Refuse(kRaw);
    broker_.close_after_refusal = true;
    broker_.CloseConnection();
    // Three rounds: connect, refusal, close. The session never settled, so each wait is longer
    // than the last (1 s, 2 s, 4 s), and it keeps trying.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(AdvanceUntil(250, [&] { return broker_.connections() == 1 + round; }));
        ASSERT_TRUE(
            WaitUntil([&] { return LogLines("mqtt connection lost") == size_t(round) + 1; }));
        EXPECT_NE(State(), static_cast<uint32_t>(TARN_SESSION_TAKEN_OVER));
    }
    // The next wait is 8 s: a few seconds on, no new attempt yet.
    clock_.Advance(4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(broker_.connections(), 4);
    EXPECT_EQ(LogLines("taken over"), 0u);
}

// Some brokers answer a subscription they do not allow by closing the connection, with no
// SUBACK: that close is their answer to it, not another program taking the session over.
TEST_F(RefusingBrokerTest, ABrokerThatClosesInsteadOfAnsweringASubscribeIsNotATakeOver) {
    broker_.close_on_subscribe = true;
    broker_.CloseConnection();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(AdvanceUntil(250, [&] { return broker_.connections() == 1 + round; }));
        ASSERT_TRUE(
            WaitUntil([&] { return LogLines("mqtt connection lost") == size_t(round) + 1; }));
        EXPECT_NE(State(), static_cast<uint32_t>(TARN_SESSION_TAKEN_OVER));
    }
    EXPECT_EQ(LogLines("taken over"), 0u);
}

}  // namespace

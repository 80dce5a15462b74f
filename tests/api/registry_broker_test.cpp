// The registry and its session against a scripted broker (a POSIX peer on loopback) that
// answers when the test says so: what goes out in one packet, what is in flight together,
// which calls go on while others wait for their acknowledgements, and a package not confirmed
// told from one not sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../device/device_test_support.h"
#include "api/device_registry.h"
#include "cloud/publish_window.h"
#include "iot/mqtt_test_support.h"
#include "log/logger.h"
#include "support/communication_probe.h"
#include "support/test_clock.h"

namespace {

using device_test::AddEntry;
using mqtt_test::Bytes;

const uint32_t kType = 0x29;
const uint32_t kDevice0 = 0x00290000;
const uint32_t kDevice1 = 0x00290100;

std::string ReadLog() {
    std::ifstream file(FilesFolder() + "cloud.log");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A registry whose session is connected to the scripted broker and served by its own service
// thread, as after a connect; the account lists devices 0 and 1.
class RegistryOnScriptedBroker : public ::testing::Test {
protected:
    void SetUp() override { Start(ConfigSettings()); }
    void TearDown() override { registry_.reset(); }

    // serve false: the client is connected, its service thread is not started yet.
    void Start(ConfigSettings config, bool serve = true) {
        registry_ = std::make_unique<DeviceRegistry>(std::move(config));
        Communication& communication = registry_->communication();
        AddEntry(communication.GetUserData(), 0);
        AddEntry(communication.GetUserData(), 1);
        tarn_iot_mqtt_init_params params = mqtt_test::FastParams();
        params.auto_reconnect = 0;
        params.host = "127.0.0.1";
        params.port = broker_.port();
        params.command_timeout_ms = 3000;
        tarn_iot_mqtt_client* client = CommunicationProbe::Client(communication);
        ASSERT_EQ(tarn_iot_mqtt_init(client, &params), IOT_OK);
        ASSERT_EQ(tarn_iot_mqtt_connect(client, nullptr), IOT_OK);
        if (serve) {
            ASSERT_TRUE(CommunicationProbe::StartService(communication));
        }
        log_start_ = ReadLog().size();
    }
    std::string Log() const { return ReadLog().substr(log_start_); }
    uint32_t Unconfirmed(uint32_t device_index, uint32_t channel) {
        uint32_t value = 0;
        EXPECT_EQ(registry_->GetReference(kType, device_index, channel, TARN_REF_UNCONFIRMED_FRAMES,
                                          &value),
                  1u);
        return value;
    }
    // Acknowledges every QoS 1 PUBLISH the broker holds unanswered.
    void AcknowledgePublishes() {
        for (const Bytes& publish : broker_.ReceivedOfType(MQTT_PUBLISH)) {
            size_t id_at = 2 + 2 + mqtt_test::PacketId(publish, 2);
            broker_.Send({0x40, 0x02, publish[id_at], publish[id_at + 1]});
        }
    }

    mqtt_test::ScriptedBroker broker_;
    std::unique_ptr<DeviceRegistry> registry_;
    size_t log_start_ = 0;
};

// Opening a device asks for its seven topics in one SUBSCRIBE and closing it gives them back in
// one UNSUBSCRIBE: one round trip each, however far the broker is.
TEST_F(RegistryOnScriptedBroker, OneSubscribePerOpenAndOneUnsubscribePerClose) {
    ASSERT_EQ(registry_->OpenDevice(kType, 0, 0), kDevice0);
    std::vector<Bytes> subscribes = broker_.ReceivedOfType(MQTT_SUBSCRIBE);
    ASSERT_EQ(subscribes.size(), 1u);
    std::vector<std::string> filters = mqtt_test::FiltersOf(subscribes[0]);
    ASSERT_EQ(filters.size(), 7u);
    EXPECT_EQ(filters.front(), "/d2s/owner/can-common/dev0/online");
    EXPECT_EQ(filters.back(), "/d2s/owner/can-common/dev0/error");

    ASSERT_EQ(registry_->CloseDevice(kDevice0), 1u);
    std::vector<Bytes> unsubscribes = broker_.ReceivedOfType(MQTT_UNSUBSCRIBE);
    ASSERT_EQ(unsubscribes.size(), 1u);
    EXPECT_EQ(mqtt_test::FiltersOf(unsubscribes[0]), filters);
    EXPECT_NE(Log().find("unsubscribe topic: /d2s/owner/can-common/dev0/raw"), std::string::npos);

    // Two devices' fourteen topics leave together, in one packet.
    ASSERT_EQ(registry_->OpenDevice(kType, 0, 0), kDevice0);
    ASSERT_EQ(registry_->OpenDevice(kType, 1, 0), kDevice1);
    registry_->communication().UnsubscribeAll();
    unsubscribes = broker_.ReceivedOfType(MQTT_UNSUBSCRIBE);
    ASSERT_EQ(unsubscribes.size(), 2u);
    EXPECT_EQ(mqtt_test::FiltersOf(unsubscribes[1]).size(), 14u);
}

// Two transmits on two channels wait for their acknowledgements at once, both PUBLISHes in
// flight together; meanwhile a receive, a reference read and a device read go on. Each
// transmit returns once its own acknowledgement came.
TEST_F(RegistryOnScriptedBroker, TransmitsOverlapAndOtherCallsGoOnMeanwhile) {
    ASSERT_EQ(registry_->OpenDevice(kType, 0, 0), kDevice0);
    ASSERT_EQ(registry_->InitCAN(kDevice0, 0), kDevice0);
    ASSERT_EQ(registry_->InitCAN(kDevice0, 1), kDevice0 | 1);
    broker_.answer_publishes = false;
    CanTransmitRecord frame{};
    frame.frame.can_dlc = 1;
    auto first =
        std::async(std::launch::async, [&] { return registry_->Transmit(kDevice0, &frame, 1); });
    auto second = std::async(std::launch::async,
                             [&] { return registry_->Transmit(kDevice0 | 1, &frame, 1); });
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBLISH, 2)) << "both in flight before any PUBACK";

    auto others = std::async(std::launch::async, [&] {
        CanReceiveRecord records[4];
        EXPECT_EQ(registry_->Receive(kDevice0, records, 4, 0), 0u);
        uint32_t state = 0;
        EXPECT_EQ(registry_->GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &state), 1u);
        EXPECT_EQ(state, static_cast<uint32_t>(TARN_SESSION_UP));
        DeviceInfo info{};
        EXPECT_EQ(registry_->GetDeviceInf(kDevice0, &info), 1u);
    });
    EXPECT_EQ(others.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "a call waited for the transmits' round trip";
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    AcknowledgePublishes();
    EXPECT_EQ(first.get(), 1u);
    EXPECT_EQ(second.get(), 1u);
    EXPECT_EQ(Unconfirmed(0, 0), 0u);
}

// A package that went out and got no acknowledgement in time is not confirmed: the call counts
// it as not sent (0) but the channel counts its frames and cloud.log says the gateway may still
// receive it. One that never went out (no connection) is not counted.
TEST_F(RegistryOnScriptedBroker, NotConfirmedIsToldFromNotSent) {
    TestClock clock(TestClock::kRunning);
    ASSERT_EQ(registry_->OpenDevice(kType, 0, 0), kDevice0);
    ASSERT_EQ(registry_->InitCAN(kDevice0, 0), kDevice0);
    broker_.answer_publishes = false;
    std::vector<CanTransmitRecord> frames(3);
    auto unanswered = std::async(std::launch::async,
                                 [&] { return registry_->Transmit(kDevice0, frames.data(), 3); });
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBLISH, 1));
    clock.Advance(3500);  // past the acknowledgement's deadline
    EXPECT_EQ(unanswered.get(), 0u);
    EXPECT_EQ(Unconfirmed(0, 0), 3u);
    EXPECT_NE(Log().find("[ERR] publish topic: /s2d/d/owner/can-common/dev0/raw not confirmed "
                         "(the gateway may still receive it)"),
              std::string::npos)
        << Log();

    broker_.CloseConnection();
    ASSERT_TRUE(loopback::WaitFor(
        [&] {
            uint32_t state = 0;
            registry_->GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &state);
            return state == TARN_SESSION_LOST;
        },
        3000));
    EXPECT_EQ(registry_->Transmit(kDevice0, frames.data(), 3), 0u);
    EXPECT_EQ(Unconfirmed(0, 0), 3u) << "not sent: the call said so, nothing to count";
    EXPECT_NE(Log().find("publish topic: /s2d/d/owner/can-common/dev0/raw failed, ret=-13"),
              std::string::npos);
}

// A package whose transmit stopped waiting for it (no progress within a whole deadline: it
// waited behind another call's packages on a silent link) is told as not confirmed, and what
// becomes of it later is counted once: here, its own acknowledgement that never comes.
TEST_F(RegistryOnScriptedBroker, APackageTheTransmitStoppedWaitingForIsCountedOnce) {
    TestClock clock(TestClock::kRunning);
    ASSERT_EQ(registry_->OpenDevice(kType, 0, 0), kDevice0);
    ASSERT_EQ(registry_->InitCAN(kDevice0, 0), kDevice0);
    ASSERT_EQ(registry_->InitCAN(kDevice0, 1), kDevice0 | 1);
    Communication& communication = registry_->communication();
    broker_.answer_publishes = false;
    // 32 packages fill the window; the next call's package waits in line behind them.
    std::vector<CanTransmitRecord> many(PublishWindow::kWindow * CanChannel::kCanBatch);
    auto ahead = std::async(std::launch::async, [&] {
        return registry_->Transmit(kDevice0, many.data(), static_cast<uint32_t>(many.size()));
    });
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBLISH, PublishWindow::kWindow));
    CanTransmitRecord frame{};
    frame.frame.can_dlc = 1;
    auto behind = std::async(std::launch::async,
                             [&] { return registry_->Transmit(kDevice0 | 1, &frame, 1); });
    ASSERT_TRUE(loopback::WaitFor(
        [&] { return CommunicationProbe::PackagesInLine(communication) == 1; }, 3000));

    clock.Advance(3500);  // the 32 not confirmed; the one behind them goes out
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBLISH, PublishWindow::kWindow + 1));
    EXPECT_EQ(ahead.get(), 0u);
    clock.Advance(2000);  // the call behind has seen no progress for a whole deadline
    ASSERT_EQ(behind.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(behind.get(), 0u);
    clock.Advance(1500);  // its package's own deadline
    ASSERT_TRUE(loopback::WaitFor(
        [&] { return CommunicationProbe::PackagesInFlight(communication) == 0; }, 3000));
    EXPECT_EQ(Unconfirmed(0, 1), 1u) << "one frame, never confirmed, counted once";
    EXPECT_EQ(Unconfirmed(0, 0), many.size());
}

// A host thread that started waiting for its subscriptions before the service thread ran reads
// the connection itself; once the service thread starts, it is the only reader.
// (ThreadSanitizer found the service thread's wait for data beside such a reader.)
TEST_F(RegistryOnScriptedBroker, AnOpenWaitingWhileTheServiceStartsLeavesItTheConnection) {
    registry_.reset();
    Start(ConfigSettings(), false);
    broker_.answer_subscribes = false;
    auto open = std::async(std::launch::async, [&] { return registry_->OpenDevice(kType, 0, 0); });
    ASSERT_TRUE(broker_.WaitForType(MQTT_SUBSCRIBE, 1));
    auto started = std::async(std::launch::async, [&] {
        return CommunicationProbe::StartService(registry_->communication());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Bytes subscribe = broker_.ReceivedOfType(MQTT_SUBSCRIBE)[0];
    size_t id_at = 2;
    while ((subscribe[id_at - 1] & 0x80) != 0) {
        ++id_at;  // past the remaining length
    }
    Bytes suback = {0x90, 2 + 7, subscribe[id_at], subscribe[id_at + 1]};
    suback.insert(suback.end(), 7, 0x01);
    ASSERT_TRUE(broker_.Send(suback));
    EXPECT_EQ(open.get(), kDevice0);
    EXPECT_TRUE(started.get());
    ASSERT_EQ(registry_->CloseDevice(kDevice0), 1u);
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_UNSUBSCRIBE).size(), 1u);
}

// A clock that moves 400 us ahead at every read, from a start the test sets.
std::atomic<uint64_t> g_ticking_next{0};
uint64_t TickingClock() { return g_ticking_next.fetch_add(400); }

// The attempt after a loss is made once its time has come, also when that time passes between
// the service thread's two readings of the clock (the check and the wait's length): the length
// came out negative, and the thread waited for ever instead of reconnecting.
TEST_F(RegistryOnScriptedBroker, AReconnectionDueBetweenTwoClockReadingsIsMade) {
    TestClock clock;  // frozen: the loss's time and its attempt's are known to the microsecond
    const uint64_t lost_at = 1700000000000000ULL + 500;
    clock.Set(lost_at);
    broker_.CloseConnection();
    ASSERT_TRUE(loopback::WaitFor(
        [&] { return Log().find("mqtt connection lost") != std::string::npos; }, 3000));
    // The first attempt is due 1 s after the loss; the service thread sleeps until the clock's
    // milliseconds reach it, 500 us before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t due = lost_at + 1000000;
    g_ticking_next = due - 500;  // its next readings: due - 500, due - 100, due + 300 ...
    platform::ClockFunction frozen = platform::SetClock(&TickingClock);
    bool attempted = loopback::WaitFor(
        [&] { return Log().find("MQTT will reconnect...") != std::string::npos; }, 3000);
    platform::SetClock(frozen);
    EXPECT_TRUE(attempted) << Log();
}

// transmit=queued: a call returns as soon as its packages are in line, counting them as sent;
// what becomes of them later goes into the channel's count.
TEST_F(RegistryOnScriptedBroker, QueuedTransmitsReturnAtOnceAndCountWhatFailsLater) {
    ConfigSettings queued;
    queued.transmit = TransmitMode::kQueued;
    registry_.reset();
    Start(queued);
    TestClock clock(TestClock::kRunning);
    ASSERT_EQ(registry_->OpenDevice(kType, 0, 0), kDevice0);
    ASSERT_EQ(registry_->InitCAN(kDevice0, 0), kDevice0);
    broker_.answer_publishes = false;
    std::vector<CanTransmitRecord> frames(1500);  // two packages
    EXPECT_EQ(registry_->Transmit(kDevice0, frames.data(), 1500), 1500u);
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBLISH, 2));
    EXPECT_EQ(Unconfirmed(0, 0), 0u);
    clock.Advance(3500);
    ASSERT_TRUE(loopback::WaitFor([&] { return Unconfirmed(0, 0) == 1500u; }, 3000));
    broker_.answer_publishes = true;
    EXPECT_EQ(registry_->Transmit(kDevice0, frames.data(), 10), 10u);
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBLISH, 3));

    // The line is bounded: with nothing acknowledged, the window fills, then the line, and
    // then a call takes nothing (and says so) instead of holding ever more.
    broker_.answer_publishes = false;
    uint32_t taken = 0;
    int calls = 0;
    for (; calls < 5000; ++calls) {
        if (registry_->Transmit(kDevice0, frames.data(), 1) == 0) {
            break;
        }
        ++taken;
    }
    EXPECT_GE(taken, PublishWindow::kMostWaiting);
    EXPECT_LT(calls, 5000) << "a full line takes nothing";
    EXPECT_NE(Log().find("packages already wait to go out"), std::string::npos);
}

}  // namespace

// Device topics, publishing and delivery through a real mosquitto on loopback. The test drives
// the client itself (no service thread): it connects Communication's client record directly
// and yields until the expected messages have arrived or a deadline passes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/communication.h"
#include "iot/mqtt_client.h"
#include "support/communication_probe.h"
#include "support/mosquitto.h"

namespace {

// Topics and payloads are kept as copies, since the message is not assumed to outlive the call.
// Both readers hand back a copy made under the lock, so a test can poll them as often as it likes
// without holding anything.
class RecordingObserver : public IObserver {
public:
    int32_t OnMessage(const MqttMessage* message) override {
        std::lock_guard<std::mutex> guard(lock_);
        // The text is built from pointer and length, so neither topic nor payload needs a
        // terminator. An empty payload is stored as an empty string and still counts as one
        // message.
        topics_.emplace_back(message->topic, message->topic_len);
        payloads_.emplace_back(reinterpret_cast<const char*>(message->payload),
                               message->payload_len);
        return 0;
    }
    std::vector<std::string> topics() {
        std::lock_guard<std::mutex> guard(lock_);
        return topics_;
    }
    std::vector<std::string> payloads() {
        std::lock_guard<std::mutex> guard(lock_);
        return payloads_;
    }

private:
    // Guards both vectors. OnMessage appends to the two under one hold, so entry i of topics_ and
    // entry i of payloads_ belong to the same message.
    std::mutex lock_;
    std::vector<std::string> topics_;
    std::vector<std::string> payloads_;
};

// The entry starts zeroed, so fields not named here are 0. strcpy checks no length: each argument,
// with its terminator, must fit its field.
DeviceEntry MakeEntry(const char* owner, const char* devtype, const char* devid) {
    DeviceEntry entry{};
    std::strcpy(entry.owner, owner);
    std::strcpy(entry.devtype, devtype);
    std::strcpy(entry.devid, devid);
    return entry;
}

// Gives the seven topics in the order in which they are expected to be subscribed; the tests
// compare whole vectors, so the order of the kinds matters. For "acme/gw/D1" the first is
// "/d2s/acme/gw/D1/online" and the last "/d2s/acme/gw/D1/error".
std::vector<std::string> DeviceTopics(const std::string& base) {
    std::vector<std::string> topics;
    for (const char* kind : {"online", "offline", "status", "data", "raw", "warning", "error"}) {
        topics.push_back("/d2s/" + base + "/" + kind);
    }
    return topics;
}

class TopicsTest : public ::testing::Test {
protected:
    // The broker has to run before Connect(), which asks it for its port. If either step fails
    // fatally, googletest skips the test body.
    void SetUp() override {
        ASSERT_TRUE(broker_.Start());
        Connect();
    }
    // The observers are locals of the test bodies and already destroyed here, so they are detached
    // before anything else is done with the client.
    void TearDown() override {
        communication_.DetachAllObservers();
        tarn_iot_mqtt_disconnect(CommunicationProbe::Client(communication_));
        CommunicationProbe::ClearTopics(communication_);
    }

    // Initialises the client from nothing and opens a session. Tests call it a second time to
    // stand for a new connection. A failed ASSERT here leaves only this function, not its caller.
    void Connect() {
        tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
        // With automatic reconnection off, a test that disconnects stays offline until it calls
        // Connect() itself; the failure tests depend on that.
        params.auto_reconnect = 0;
        params.host = "127.0.0.1";
        params.port = broker_.port();
        params.command_timeout_ms = 3000;
        params.network_timeout_ms = 10;
        ASSERT_EQ(tarn_iot_mqtt_init(CommunicationProbe::Client(communication_), &params), IOT_OK);
        tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
        options.client_id = "appuser:topics-test";
        options.client_id_len = static_cast<uint16_t>(std::strlen(options.client_id));
        ASSERT_EQ(tarn_iot_mqtt_connect(CommunicationProbe::Client(communication_), &options),
                  IOT_OK);
    }

    // Yields until done() holds or 5 s have passed.
    bool YieldUntil(const std::function<bool()>& done) {
        // done() is tested before the clock, so a condition that already holds returns true
        // without a yield. The steady clock keeps the deadline independent of changes to the
        // system time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            tarn_iot_mqtt_yield_once(CommunicationProbe::Client(communication_));
        }
        return true;
    }

    // Publishes on topic and yields until observer has seen count messages in all.
    bool PublishAndWait(const std::string& topic, const std::string& payload,
                        RecordingObserver* observer, size_t count) {
        // count is the observer's total since it was made, not the number expected from this one
        // message: a second publish to the same observer passes 2. False means either a refused
        // publish or a timeout.
        if (!communication_.Publish(topic.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                                    static_cast<uint32_t>(payload.size()))) {
            return false;
        }
        // More messages than count also end the wait, so a test that must rule out extra
        // deliveries compares the payload list afterwards.
        return YieldUntil([&] { return observer->topics().size() >= count; });
    }

    // Declared before communication_ and so destroyed after it: the broker outlives the client
    // that talks to it.
    Mosquitto broker_{Mosquitto::kAnonymous};
    Communication communication_;
};

TEST_F(TopicsTest, OpeningADeviceSubscribesItsSevenTopicsInOrder) {
    DeviceEntry entry = MakeEntry("acme", "gw", "D1");
    ASSERT_EQ(communication_.SubscribeDevice(&entry), 0);
    EXPECT_EQ(CommunicationProbe::Topics(communication_), DeviceTopics("acme/gw/D1"));
    const tarn_iot_mqtt_client* client = CommunicationProbe::Client(communication_);
    // The fresh client fills its table from slot 0, so slot i must hold the i-th topic. The null
    // check comes first because a std::string cannot be built from a null pointer.
    for (size_t i = 0; i < 7; ++i) {
        ASSERT_NE(client->subscriptions[i].topic_filter, nullptr);
        EXPECT_EQ(std::string(client->subscriptions[i].topic_filter),
                  DeviceTopics("acme/gw/D1")[i]);
    }
}

TEST_F(TopicsTest, EveryObserverGetsEveryMessageOnASubscribedTopic) {
    DeviceEntry entry = MakeEntry("acme", "gw", "D1");
    ASSERT_EQ(communication_.SubscribeDevice(&entry), 0);
    RecordingObserver mine, other;
    communication_.AttachObserver(&mine);
    communication_.AttachObserver(&other);

    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D1/raw", "abc", &mine, 1));
    // The wait above covers mine alone. The order in which observers are served is not assumed, so
    // other gets its own wait.
    ASSERT_TRUE(YieldUntil([&] { return other.topics().size() == 1; }));
    EXPECT_EQ(mine.topics(), std::vector<std::string>{"/d2s/acme/gw/D1/raw"});
    EXPECT_EQ(mine.payloads(), std::vector<std::string>{"abc"});
    EXPECT_EQ(other.payloads(), std::vector<std::string>{"abc"});

    // mine already holds "abc", hence a count of 2. An empty payload must be delivered like any
    // other message.
    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D1/error", "", &mine, 2));
    EXPECT_EQ(mine.payloads().back(), "");
}

// A device subscribed with itself as its topics' receiver gets their messages alone: a message on
// another device's topic reaches no other device, and no observer of the list.
TEST_F(TopicsTest, AMessageOnOneDevicesTopicReachesThatDeviceOnly) {
    DeviceEntry first = MakeEntry("acme", "gw", "D1");
    DeviceEntry second = MakeEntry("acme", "gw", "D2");
    RecordingObserver device1, device2, bystander;
    ASSERT_EQ(communication_.SubscribeDevice(&first, &device1), 0);
    ASSERT_EQ(communication_.SubscribeDevice(&second, &device2), 0);
    // The two devices are put on the observer list as well. If a device's topic were also dealt to
    // the list, device1 would hold p1 twice and the exact comparisons below would fail.
    for (RecordingObserver* observer : {&device1, &device2, &bystander}) {
        communication_.AttachObserver(observer);
    }

    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D1/raw", "p1", &device1, 1));
    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D2/raw", "p2", &device2, 1));
    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D1/status", "s1", &device1, 2));
    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D2/online", "o2", &device2, 2));
    EXPECT_EQ(device1.payloads(), (std::vector<std::string>{"p1", "s1"}));
    EXPECT_EQ(device2.payloads(), (std::vector<std::string>{"p2", "o2"}));
    EXPECT_TRUE(bystander.payloads().empty());
}

// A device that goes while its unsubscription fails (no connection) leaves nothing behind: its
// topics leave the client and the list at once, so nothing reaches the device that is gone or
// anyone else, also after the subscriptions are renewed on a new connection.
TEST_F(TopicsTest, AFailedUnsubscriptionLeavesNothingRoutedToTheDevice) {
    DeviceEntry entry = MakeEntry("acme", "gw", "D1");
    DeviceEntry other = MakeEntry("acme", "gw", "D2");
    RecordingObserver gone, sibling, bystander;
    ASSERT_EQ(communication_.SubscribeDevice(&entry, &gone), 0);
    ASSERT_EQ(communication_.SubscribeDevice(&other, &sibling), 0);
    communication_.AttachObserver(&bystander);
    // Going offline makes the unsubscription fail with 1, yet D1's seven topics must be gone from
    // the list, leaving D2's.
    tarn_iot_mqtt_disconnect(CommunicationProbe::Client(communication_));
    EXPECT_EQ(communication_.UnsubscribeDevice(&entry, &gone), 1);
    EXPECT_EQ(CommunicationProbe::Topics(communication_), DeviceTopics("acme/gw/D2"));

    tarn_iot_mqtt_disconnect(CommunicationProbe::Client(communication_));
    Connect();
    ASSERT_TRUE(CommunicationProbe::ResubscribeAll(communication_));
    // D1's message goes out before D2's, so waiting for "later" gives a misrouted "x" time to show
    // up.
    ASSERT_TRUE(
        communication_.Publish("/d2s/acme/gw/D1/raw", reinterpret_cast<const uint8_t*>("x"), 1));
    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D2/raw", "later", &sibling, 1));
    EXPECT_TRUE(gone.topics().empty());
    EXPECT_TRUE(bystander.topics().empty());
}

TEST_F(TopicsTest, ClosingOneOfTwoDevicesRemovesExactlyItsTopics) {
    DeviceEntry first = MakeEntry("acme", "gw", "D1");
    DeviceEntry second = MakeEntry("acme", "gw", "D2");
    ASSERT_EQ(communication_.SubscribeDevice(&first), 0);
    ASSERT_EQ(communication_.SubscribeDevice(&second), 0);
    // Two devices with seven topics each make 14.
    EXPECT_EQ(CommunicationProbe::Topics(communication_).size(), 14u);

    ASSERT_EQ(communication_.UnsubscribeDevice(&first), 0);
    EXPECT_EQ(CommunicationProbe::Topics(communication_), DeviceTopics("acme/gw/D2"));

    RecordingObserver observer;
    communication_.AttachObserver(&observer);
    // Nothing arrives for the closed device; its sibling still receives.
    ASSERT_TRUE(
        communication_.Publish("/d2s/acme/gw/D1/raw", reinterpret_cast<const uint8_t*>("x"), 1));
    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D2/raw", "y", &observer, 1));
    // The sibling's message has arrived by now; twenty more yields give a stray delivery for D1
    // the chance to appear before the exact comparison.
    for (int i = 0; i < 20; ++i) {
        tarn_iot_mqtt_yield_once(CommunicationProbe::Client(communication_));
    }
    EXPECT_EQ(observer.payloads(), std::vector<std::string>{"y"});
}

TEST_F(TopicsTest, ResubscribeAllRestoresEveryListedTopicAfterANewSession) {
    DeviceEntry entry = MakeEntry("acme", "gw", "D1");
    ASSERT_EQ(communication_.SubscribeDevice(&entry), 0);
    tarn_iot_mqtt_disconnect(CommunicationProbe::Client(communication_));
    Connect();  // a fresh initialisation forgets the client's table
    EXPECT_EQ(CommunicationProbe::Client(communication_)->subscriptions[0].topic_filter, nullptr);

    // The client's table is empty at this point while Communication's own list still holds the
    // seven topics. The renewal works from that list.
    ASSERT_TRUE(CommunicationProbe::ResubscribeAll(communication_));
    RecordingObserver observer;
    communication_.AttachObserver(&observer);
    ASSERT_TRUE(PublishAndWait("/d2s/acme/gw/D1/status", "back", &observer, 1));
    EXPECT_EQ(observer.payloads(), std::vector<std::string>{"back"});
}

TEST_F(TopicsTest, WithoutAConnectionSubscribePublishAndUnsubscribeFail) {
    DeviceEntry entry = MakeEntry("acme", "gw", "D1");
    ASSERT_EQ(communication_.SubscribeDevice(&entry), 0);
    tarn_iot_mqtt_disconnect(CommunicationProbe::Client(communication_));

    EXPECT_FALSE(
        communication_.Publish("/s2d/d/acme/gw/D1/raw", reinterpret_cast<const uint8_t*>("x"), 1));
    // The client lets go of the topics whatever the broker says, so they leave the list too.
    EXPECT_EQ(communication_.UnsubscribeDevice(&entry), 1);
    EXPECT_TRUE(CommunicationProbe::Topics(communication_).empty());

    DeviceEntry other = MakeEntry("acme", "gw", "D2");
    EXPECT_EQ(communication_.SubscribeDevice(&other), 1);
    // A failed subscription leaves none of its topics.
    EXPECT_TRUE(CommunicationProbe::Topics(communication_).empty());
    const tarn_iot_mqtt_client* client = CommunicationProbe::Client(communication_);
    // The whole table is walked, so a slot left over from either device, D1 by its failed
    // unsubscription or D2 by its failed subscription, would be found.
    for (const tarn_iot_mqtt_subscription& subscription : client->subscriptions) {
        EXPECT_EQ(subscription.topic_filter, nullptr);
    }
}

}  // namespace

// The MQTT client against a real mosquitto broker on a loopback port of its own: credentials,
// QoS 1 round trips through wildcard subscriptions, publishing from inside a delivery, and a
// broker that dies and comes back on the same port.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "iot/mqtt_client.h"
#include "mqtt_test_support.h"
#include "support/test_clock.h"

namespace {

using namespace mqtt_test;

// Each test gets a fixture, and so a broker, of its own. Clients are locals of the test body and
// are gone before the fixture is, so the fixture pointer that their disconnect handler receives
// stays valid for as long as they can call it.
class MqttMosquitto : public ::testing::Test {
public:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on without a
        // broker.
        ASSERT_TRUE(broker_.Start()) << "mosquitto did not start";
        params_ = FastParams();
        // The handler is a plain function pointer, so the lambda may capture nothing; the fixture
        // reaches it through the data pointer set below. It is installed after FastParams(), whose
        // assignment replaces the whole struct.
        params_.disconnect_handler = [](tarn_iot_mqtt_client*, void* data) {
            ++static_cast<MqttMosquitto*>(data)->disconnects_;
        };
        params_.disconnect_handler_data = this;
    }

    // Starts from the library defaults and fills in the identity. The struct keeps bare pointers
    // with lengths that leave out the terminating zero, so the strings must live until the connect
    // call has used them.
    static tarn_iot_mqtt_connect_params Options(const char* client_id, const char* password) {
        tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
        options.client_id = client_id;
        options.client_id_len = static_cast<uint16_t>(strlen(client_id));
        options.username = Mosquitto::kUser;
        options.username_len = static_cast<uint16_t>(strlen(Mosquitto::kUser));
        // A null password leaves the password fields at their defaults, so that a test can offer
        // the user name alone.
        if (password != nullptr) {
            options.password = password;
            options.password_len = static_cast<uint16_t>(strlen(password));
        }
        return options;
    }

    // Reads params_ at the time of the call, so a test that wants other handlers must set them
    // first. EXPECT is used because ASSERT cannot return from a function with a result: after a
    // refused connect the caller still gets the client and the test is marked as failed.
    ClientPtr Connected(const char* client_id) {
        ClientPtr client = MakeClient(broker_.port(), params_);
        tarn_iot_mqtt_connect_params options = Options(client_id, Mosquitto::kPassword);
        EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), &options), IOT_OK);
        return client;
    }

    static iot_status Publish(tarn_iot_mqtt_client* client, const std::string& topic,
                              const std::string& payload, uint32_t qos = 1) {
        // The braces zero the fields that are not set below. The payload is borrowed from the
        // caller's string, which outlives this call.
        tarn_iot_mqtt_message message{};
        message.qos = qos;
        message.payload = reinterpret_cast<const unsigned char*>(payload.data());
        message.payload_len = static_cast<uint32_t>(payload.size());
        return tarn_iot_mqtt_publish(client, topic.data(), static_cast<uint16_t>(topic.size()),
                                     &message);
    }

    Mosquitto broker_{Mosquitto::kWithUser};
    tarn_iot_mqtt_init_params params_{};
    // Counts losses for every client made from params_, not for one client alone.
    int disconnects_ = 0;
};

// One client goes through two refusals and then a success. A refused connect leaves it in the LOST
// state, from which it can connect again without another init.
TEST_F(MqttMosquitto, ConnectsWithThePasswordAndIsRefusedWithout) {
    ClientPtr client = MakeClient(broker_.port(), params_);
    tarn_iot_mqtt_connect_params wrong = Options("cred-test", "not-the-password");
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), &wrong), IOT_E_CONNACK_NOT_AUTHORIZED);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_LOST);
    tarn_iot_mqtt_connect_params none = Options("cred-test", nullptr);
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), &none), IOT_E_CONNACK_NOT_AUTHORIZED);

    tarn_iot_mqtt_connect_params right = Options("cred-test", Mosquitto::kPassword);
    ASSERT_EQ(tarn_iot_mqtt_connect(client.get(), &right), IOT_OK);
    EXPECT_TRUE(tarn_iot_mqtt_is_client_connected(client.get()));
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_disconnect(client.get()), IOT_OK);
    // After a disconnect that the caller asked for, a yield says so with a status of its own and
    // does not report a lost connection.
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_USER_DISCONNECTED);
}

TEST_F(MqttMosquitto, WildcardSubscriptionsDeliverInTableOrder) {
    ClientPtr subscriber = Connected("sub");
    // The two clients need different identifiers: an MQTT broker drops the older connection when a
    // second one arrives under the same identifier.
    ClientPtr publisher = Connected("pub");
    // Both handlers also note their number in one list, so that the order of the calls shows.
    struct Seen {
        Inbox one_level{{}, 1};
        Inbox every_level{{}, 2};
        std::vector<int> order;
    } seen;
    // The wrapper notes its number and then hands RecordMessage the address of the inner inbox,
    // because the data pointer of the subscription is taken up by the whole Seen record.
    auto first_handler = [](tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                            tarn_iot_mqtt_message* message, void* data) {
        Seen* state = static_cast<Seen*>(data);
        state->order.push_back(1);
        RecordMessage(client, topic, topic_len, message, &state->one_level);
    };
    auto second_handler = [](tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                             tarn_iot_mqtt_message* message, void* data) {
        Seen* state = static_cast<Seen*>(data);
        state->order.push_back(2);
        RecordMessage(client, topic, topic_len, message, &state->every_level);
    };
    Inbox& one_level = seen.one_level;
    Inbox& every_level = seen.every_level;
    // This subscription is made first and so comes first in the table, which the expected order of
    // calls rests on. The 11 is the length of the filter.
    ASSERT_EQ(tarn_iot_mqtt_subscribe(subscriber.get(), "tarn/+/data", 11, 1, first_handler, &seen),
              IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_subscribe(subscriber.get(), "tarn/#", 6, 1, second_handler, &seen),
              IOT_OK);

    ASSERT_EQ(Publish(publisher.get(), "tarn/dev1/data", "first"), IOT_OK);
    ASSERT_EQ(Publish(publisher.get(), "tarn/dev1/other", "second"), IOT_OK);
    // Matches neither filter, so it must add nothing to the counts below.
    ASSERT_EQ(Publish(publisher.get(), "elsewhere/data", "never"), IOT_OK);
    // Three deliveries are due: "first" matches both filters and counts twice, "second" matches
    // only "tarn/#".
    ASSERT_TRUE(YieldUntil(subscriber.get(), [&] {
        return one_level.messages.size() + every_level.messages.size() == 3;
    }));
    ASSERT_EQ(one_level.messages.size(), 1u);
    EXPECT_EQ(one_level.messages[0].topic, "tarn/dev1/data");
    EXPECT_EQ(one_level.messages[0].payload, "first");
    EXPECT_EQ(one_level.messages[0].qos, 1u);
    ASSERT_EQ(every_level.messages.size(), 2u);
    EXPECT_EQ(every_level.messages[0].payload, "first");
    EXPECT_EQ(every_level.messages[1].topic, "tarn/dev1/other");
    // "first" calls handler 1 and then 2, "second" calls only 2. A second copy of "first", sent
    // because two filters overlap, would lengthen this list.
    EXPECT_EQ(seen.order, (std::vector<int>{1, 2, 2}));

    ASSERT_EQ(tarn_iot_mqtt_unsubscribe(subscriber.get(), "tarn/#", 6), IOT_OK);
    // The topic would match both filters; with "tarn/#" gone only the one-level inbox may grow.
    ASSERT_EQ(Publish(publisher.get(), "tarn/dev2/data", "third"), IOT_OK);
    ASSERT_TRUE(YieldUntil(subscriber.get(), [&] { return one_level.messages.size() == 2; }));
    // That a message does not come cannot be waited for, so some further yields give a late one
    // the chance to show up before the count is checked.
    for (int pass = 0; pass < 20; ++pass) {
        tarn_iot_mqtt_yield_once(subscriber.get());
    }
    EXPECT_EQ(every_level.messages.size(), 2u);
}

// Two subscriptions match; the first handler publishes at QoS 1 and so reads the PUBACK while
// the delivery runs: the second handler must still see the original topic and payload.
TEST_F(MqttMosquitto, HandlerPublishesInsideTheDelivery) {
    ClientPtr client = Connected("echo");
    struct Log {
        std::vector<std::string> calls;
        // Starts as a failure, so that a handler that was never called cannot pass for a
        // successful publish.
        iot_status publish_status = IOT_E_FAIL;
    } log;
    auto republish = [](tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                        tarn_iot_mqtt_message* message, void* data) {
        Log* state = static_cast<Log*>(data);
        // The payload is copied before the nested publish, which reads further packets while it
        // waits for its PUBACK.
        std::string payload(reinterpret_cast<const char*>(message->payload), message->payload_len);
        state->calls.push_back("first " + std::string(topic, topic_len) + " " + payload);
        state->publish_status = Publish(client, "echo/out", "re:" + payload);
    };
    auto record = [](tarn_iot_mqtt_client*, const char* topic, uint16_t topic_len,
                     tarn_iot_mqtt_message* message, void* data) {
        static_cast<Log*>(data)->calls.push_back(
            "second " + std::string(topic, topic_len) + " " +
            std::string(reinterpret_cast<const char*>(message->payload), message->payload_len));
    };
    Inbox echoes;
    // The order of the three calls sets the table order. "echo/out" matches the second and third
    // entry but not this one, so the republishing handler does not set itself off again.
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "echo/in", 7, 1, republish, &log), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "echo/+", 6, 1, record, &log), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "echo/out", 8, 1, RecordMessage, &echoes),
              IOT_OK);

    // The message comes from a separate process. With QoS 1 that process waits for the broker's
    // PUBACK, so on exit status 0 the broker has the message, and it reaches the client in the
    // yields below.
    std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                          " -u " + Mosquitto::kUser + " -P " + Mosquitto::kPassword +
                          " -q 1 -t echo/in -m ping";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return !echoes.messages.empty(); }));
    EXPECT_EQ(log.publish_status, IOT_OK);
    // Three calls: the republishing and the recording handler for "echo/in", then the recording
    // one for "echo/out".
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return log.calls.size() == 3; }));
    // The echo may arrive while the first handler still waits for its PUBACK and is then
    // delivered inside that wait; either way every handler sees its own message intact.
    EXPECT_EQ(log.calls[0], "first echo/in ping");
    // Only the first entry has a fixed place, since that handler logs before it publishes. Sorting
    // the other two makes the check independent of when the echo came; "echo/in" sorts before
    // "echo/out".
    std::sort(log.calls.begin() + 1, log.calls.end());
    EXPECT_EQ(log.calls[1], "second echo/in ping");
    EXPECT_EQ(log.calls[2], "second echo/out re:ping");
    EXPECT_EQ(echoes.messages[0].payload, "re:ping");
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
}

TEST_F(MqttMosquitto, ReconnectsAndResubscribesAfterTheBrokerRestarts) {
    // Declared before the client, so that it is in place when the client sets its first timers and
    // is still there when the client goes.
    TestClock clock(TestClock::kRunning);
    int reconnected = 0;
    // Must be set before Connected(), which builds the client from params_.
    params_.reconnected_handler = [](tarn_iot_mqtt_client*, void* data) {
        ++*static_cast<int*>(data);
    };
    params_.reconnected_handler_data = &reconnected;
    ClientPtr client = Connected("survivor");
    Inbox first{{}, 1};
    Inbox second{{}, 2};
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "a/+", 3, 1, RecordMessage, &first), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "b/#", 3, 0, RecordMessage, &second), IOT_OK);

    broker_.Stop();
    iot_status status = YieldUntilNotOk(client.get());
    EXPECT_EQ(status, IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(disconnects_, 1);
    ASSERT_TRUE(broker_.Start());  // same port, a fresh broker that knows no subscriptions

    // Makes the first reconnection attempt due, which comes one second after the loss.
    clock.Advance(1000);
    // Yields until the status is no longer pending; the bound keeps a client that never reconnects
    // from hanging the test.
    for (int pass = 0; pass < 1000 && status == IOT_ST_RECONNECT_PENDING; ++pass) {
        status = tarn_iot_mqtt_yield_once(client.get());
    }
    EXPECT_EQ(status, IOT_ST_RECONNECTED);
    EXPECT_EQ(reconnected, 1);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);

    ClientPtr publisher = Connected("late-publisher");
    // The test does not subscribe again, so these messages can arrive only if the reconnection
    // renewed both filters.
    ASSERT_EQ(Publish(publisher.get(), "a/1", "to first"), IOT_OK);
    ASSERT_EQ(Publish(publisher.get(), "b/2/3", "to second"), IOT_OK);
    ASSERT_TRUE(YieldUntil(
        client.get(), [&] { return first.messages.size() == 1 && second.messages.size() == 1; }));
    EXPECT_EQ(first.messages[0].payload, "to first");
    EXPECT_EQ(second.messages[0].payload, "to second");
    // Still one: neither the reconnected client nor the late publisher, which counts here too, has
    // lost its connection.
    EXPECT_EQ(disconnects_, 1);
}

}  // namespace

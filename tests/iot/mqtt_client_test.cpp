// The client core and the yield loop against a scripted broker: refusals, silences and
// malformed traffic that a real broker does not produce, and keep-alive and back-off timing
// driven by a clock that the tests push ahead.
#include "iot/mqtt_client.h"

#include <gtest/gtest.h>

#include "iot/mqtt_client_internal.h"
#include "mqtt_test_support.h"
#include "support/test_clock.h"

namespace {

using namespace mqtt_test;

// A table of filter, topic and expected answer. It pins the edges: "+" takes exactly one level and
// not an empty one, so "a/+" refuses "a/"; "#" takes one or more levels, so "a/#" refuses "a" and
// "#" refuses the empty topic.
TEST(MqttTopicMatches, WildcardsByLevel) {
    struct Case {
        const char* filter;
        const char* topic;
        bool matches;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/+", "a/b", true},
        {"a/+", "a/", false},
        {"a/+", "a/b/c", false},
        {"a/+/c", "a/xyz/c", true},
        {"a/+/c", "a/x/d", false},
        {"+/b", "a/b", true},
        {"#", "a", true},
        {"#", "a/b/c", true},
        {"a/#", "a/b", true},
        {"a/#", "a/b/c", true},
        {"a/#", "a", false},
        {"a/#", "b/c", false},
        {"a/b", "a/b/c", false},
        {"a/b/c", "a/b", false},
        {"", "", true},
        {"#", "", false},
        {"+", "a/b", false},
        {"/d2s/+/+/+/raw", "/d2s/o/t/1/raw", true},
    };
    // The matcher takes explicit lengths. A mismatch prints its pair and the loop goes on, so one
    // run shows all the rows that fail.
    for (const Case& c : cases) {
        EXPECT_EQ(mqtt_topic_matches(c.filter, static_cast<uint16_t>(strlen(c.filter)), c.topic,
                                     static_cast<uint16_t>(strlen(c.topic))),
                  c.matches)
            << c.filter << " vs " << c.topic;
    }
}

// Follows one client record from failed inits to a good one, then through the calls that need a
// connection before there is one, and ends with the packet identifier counter.
TEST(MqttClientInit, ArgumentChecksAndPacketIdentifiers) {
    ClientPtr client(new tarn_iot_mqtt_client());
    tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
    EXPECT_EQ(tarn_iot_mqtt_init(client.get(), &params), IOT_E_NULL_ARG);  // no host
    params.host = "127.0.0.1";
    EXPECT_EQ(tarn_iot_mqtt_init(client.get(), &params), IOT_E_NULL_ARG);  // port 0
    params.port = 1883;
    // The two failed inits above do not spoil the record: the same one is accepted once host and
    // port are set.
    ASSERT_EQ(tarn_iot_mqtt_init(client.get(), &params), IOT_OK);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_READY);
    EXPECT_FALSE(tarn_iot_mqtt_is_client_connected(client.get()));
    // The warning for a null client goes to standard output, so it has to be captured around the
    // call.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tarn_iot_mqtt_is_client_connected(nullptr));
    std::string warning = testing::internal::GetCapturedStdout();
    // rfind with start 0 finds the text only at the very beginning, which makes this a prefix
    // test. The line number after "L#" is left out so that edits to the client do not break it.
    EXPECT_EQ(warning.rfind("WARN:  tarn_iot_mqtt_is_client_connected L#", 0), 0u) << warning;
    EXPECT_NE(warning.find(" Client is null! \n"), std::string::npos) << warning;
    // A null client yields 0 as its state instead of being read.
    EXPECT_EQ(tarn_iot_mqtt_get_state(nullptr), 0u);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(tarn_iot_mqtt_disconnect(client.get()), IOT_E_NOT_CONNECTED);

    // Packet identifiers: 2 first, and 1 after 65,535.
    EXPECT_EQ(mqtt_next_packet_id(client.get()), 2);
    // The field holds the identifier handed out last, so setting it to 65534 brings the wrap
    // within two calls.
    client->last_packet_id = 65534;
    EXPECT_EQ(mqtt_next_packet_id(client.get()), 65535);
    // The counter passes over 0, which MQTT does not allow as a packet identifier.
    EXPECT_EQ(mqtt_next_packet_id(client.get()), 1);

    // A second init on the same record releases the first transport (checked by the leak
    // checker of the sanitizer build).
    ASSERT_EQ(tarn_iot_mqtt_init(client.get(), &params), IOT_OK);
}

// Runs a client against a broker whose answers the test sets through its fields and methods. Three
// handlers count losses, reconnection attempts and successful reconnections; as the counts are
// kept apart, a test can tell a loss that is reported twice from an attempt that fails.
class MqttScripted : public ::testing::Test {
public:
    void SetUp() override {
        // Comes first because the assignment would wipe out handlers that are already set.
        params_ = FastParams();
        params_.disconnect_handler = [](tarn_iot_mqtt_client*, void* data) {
            ++static_cast<MqttScripted*>(data)->disconnects_;
        };
        params_.disconnect_handler_data = this;
        params_.reconnecting_handler = [](tarn_iot_mqtt_client*, void* data) {
            ++static_cast<MqttScripted*>(data)->reconnecting_;
        };
        params_.reconnecting_handler_data = this;
        params_.reconnected_handler = [](tarn_iot_mqtt_client*, void* data) {
            ++static_cast<MqttScripted*>(data)->reconnected_;
        };
        params_.reconnected_handler_data = this;
    }

    // Connects with fixed options that the byte comparison of the CONNECT relies on.
    // Auto-reconnect is on by default; tests that want a lost client to stay down pass 0. The
    // choice is written into params_ and stays there.
    ClientPtr Connected(uint8_t auto_reconnect = 1) {
        params_.auto_reconnect = auto_reconnect;
        ClientPtr client = MakeClient(broker_.port(), params_);
        EXPECT_NE(client, nullptr);
        tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
        options.client_id = "scripted";
        // The length of "scripted", without the terminating zero.
        options.client_id_len = 8;
        EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), &options), IOT_OK);
        return client;
    }

    ScriptedBroker broker_;
    tarn_iot_mqtt_init_params params_{};
    int disconnects_ = 0;
    int reconnecting_ = 0;
    int reconnected_ = 0;
};

// Sends each refusal to the same client in turn. Every one must leave it LOST and still able to
// try again, until code 0 lets it in.
TEST_F(MqttScripted, ConnackRefusalsBecomeStatuses) {
    struct Case {
        int code;
        iot_status status;
    };
    // Codes 1 to 5 each have a status of their own; 77 stands for anything outside that range and
    // falls to the unknown one.
    const Case cases[] = {
        {1, IOT_E_CONNACK_PROTOCOL},       {2, IOT_E_CONNACK_IDENTIFIER},
        {3, IOT_E_CONNACK_UNAVAILABLE},    {4, IOT_E_CONNACK_CREDENTIALS},
        {5, IOT_E_CONNACK_NOT_AUTHORIZED}, {77, IOT_E_CONNACK_UNKNOWN},
    };
    ClientPtr client = MakeClient(broker_.port(), params_);
    for (const Case& c : cases) {
        broker_.connack_code = c.code;
        // Null options make the client use those it has stored.
        EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), nullptr), c.status) << c.code;
        EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_LOST);
    }
    // The stored options went out each time: a CONNECT per attempt.
    EXPECT_TRUE(broker_.WaitForType(MQTT_CONNECT, 6));
    broker_.connack_code = 0;
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), nullptr), IOT_OK);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
    // A connect on a live connection is refused instead of opening a second one.
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), nullptr), IOT_E_ALREADY_CONNECTED);
}

TEST_F(MqttScripted, ConnectWithoutConnackOrWithWrongLevel) {
    // Set before MakeClient, which reads it. The shorter time-out keeps the wait for the missing
    // CONNACK brief.
    params_.command_timeout_ms = 200;
    ClientPtr client = MakeClient(broker_.port(), params_);
    // With -1 the broker takes the CONNECT and stays silent, so the connect runs into the command
    // time-out.
    broker_.connack_code = -1;
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), nullptr), IOT_E_WAIT_TIMEOUT);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_LOST);

    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    // The client turns level 3 down by itself, with the status that a broker's refusal of the
    // protocol version would give.
    options.protocol_level = 3;
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), &options), IOT_E_CONNACK_PROTOCOL);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_LOST);
    // Both attempts opened a connection. Waiting until both have ended makes the count below
    // final, since nothing more can arrive on them.
    ASSERT_TRUE(broker_.WaitForEndedConnections(2));
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_CONNECT).size(), 1u);  // the second sent nothing
}

TEST_F(MqttScripted, ConnectSendsTheOptionsAndPublishNumbersPackets) {
    ClientPtr client = Connected();
    ASSERT_TRUE(broker_.WaitForType(MQTT_CONNECT, 1));
    // The length 20 is made up of 10 bytes of fixed fields, 2 for the identifier's length and 8
    // for "scripted". The 0x003C is the keep-alive, 60 seconds, on which the timed tests base
    // their steps.
    Bytes expected_connect = {0x10, 20,   0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00,
                              0x3C, 0x00, 0x08, 's',  'c', 'r', 'i', 'p', 't',  'e',  'd'};
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_CONNECT)[0], expected_connect);

    const unsigned char payload[] = {1, 2, 3};
    tarn_iot_mqtt_message message{};
    message.qos = 1;
    message.payload = payload;
    message.payload_len = 3;
    ASSERT_EQ(tarn_iot_mqtt_publish(client.get(), "t/x", 3, &message), IOT_OK);
    // The publish writes the identifier it used back into the message. On a new client the first
    // one is 2.
    EXPECT_EQ(message.packet_id, 2);
    message.qos = 0;
    ASSERT_EQ(tarn_iot_mqtt_publish(client.get(), "t/x", 3, &message), IOT_OK);
    // A QoS 0 publish gets no answer, so its return does not show that the broker has read it; the
    // test has to wait before it compares bytes.
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBLISH, 2));
    std::vector<Bytes> publishes = broker_.ReceivedOfType(MQTT_PUBLISH);
    EXPECT_EQ(publishes[0], PublishPacket("t/x", "\x01\x02\x03", 1, 2));
    // At QoS 0 the packet carries no identifier, although the message still went through the same
    // call.
    EXPECT_EQ(publishes[1], PublishPacket("t/x", "\x01\x02\x03", 0, 0));

    // QoS 2 is turned down for publishing and for subscribing alike.
    message.qos = 2;
    EXPECT_EQ(tarn_iot_mqtt_publish(client.get(), "t/x", 3, &message), IOT_E_FAIL);
    EXPECT_EQ(tarn_iot_mqtt_subscribe(client.get(), "t/#", 3, 2, RecordMessage, nullptr),
              IOT_E_FAIL);
    // The message still asks for QoS 2 here, so the status also shows that the empty topic is
    // noticed before the QoS is.
    EXPECT_EQ(tarn_iot_mqtt_publish(client.get(), "t/x", 0, &message), IOT_E_NULL_ARG);
    // Another operation running (the yield on another thread) refuses a publish.
    message.qos = 0;
    // Setting the state by hand gives the same refusal as a yield on another thread, without
    // depending on timing.
    client->state = MQTT_STATE_YIELDING;
    EXPECT_EQ(tarn_iot_mqtt_publish(client.get(), "t/x", 3, &message), IOT_E_BAD_STATE);
    // Has to be put back, or the client would go on refusing operations.
    client->state = MQTT_STATE_IDLE;
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
}

// The handler itself waits for the broker to record the PUBACK. If the client acknowledged only
// after the handler returned, that wait would run out and puback_first would stay false.
TEST_F(MqttScripted, PubackGoesOutBeforeTheHandlerRuns) {
    ClientPtr client = Connected();
    struct Seen {
        ScriptedBroker* broker;
        bool puback_first = false;
        int calls = 0;
    } seen{&broker_};
    auto handler = [](tarn_iot_mqtt_client*, const char*, uint16_t, tarn_iot_mqtt_message*,
                      void* data) {
        Seen* state = static_cast<Seen*>(data);
        ++state->calls;
        // The wait is bounded, so a wrong order fails the test instead of blocking it.
        state->puback_first = state->broker->WaitForType(MQTT_PUBACK, 1, 2000);
    };
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "in/#", 4, 1, handler, &seen), IOT_OK);
    // The identifier 0x4242 has to come back as the last two bytes of the PUBACK checked below.
    ASSERT_TRUE(broker_.Send(PublishPacket("in/a", "x", 1, 0x4242)));
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return seen.calls == 1; }));
    EXPECT_TRUE(seen.puback_first);
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_PUBACK)[0], (Bytes{0x40, 0x02, 0x42, 0x42}));
}

// The caller learns whether a yield handled anything: packets, or nothing at all.
TEST_F(MqttScripted, AYieldTellsHowManyPacketsItHandled) {
    ClientPtr client = Connected();
    Inbox inbox;
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "in/#", 4, 1, RecordMessage, &inbox), IOT_OK);
    // Starts at a value that no yield here gives, so the zero below proves that the count is
    // written even when nothing came.
    uint32_t packets = 77;
    EXPECT_EQ(tarn_iot_mqtt_yield_counted(client.get(), &packets), IOT_OK);
    EXPECT_EQ(packets, 0u);
    ASSERT_TRUE(broker_.Send(PublishPacket("in/a", "1", 0, 0)));
    ASSERT_TRUE(broker_.Send(PublishPacket("in/b", "2", 1, 7)));
    ASSERT_TRUE(broker_.Send(PublishPacket("in/c", "3", 0, 0)));
    uint32_t total = 0;
    // How the three packets spread over yields depends on when they arrive, so the counts are
    // summed. The bound ends the loop if one goes missing.
    for (int yields = 0; total < 3 && yields < 500; ++yields) {
        EXPECT_EQ(tarn_iot_mqtt_yield_counted(client.get(), &packets), IOT_OK);
        total += packets;
    }
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(inbox.messages.size(), 3u);
    // One more yield finds nothing, so packets already reported are not counted again.
    EXPECT_EQ(tarn_iot_mqtt_yield_counted(client.get(), &packets), IOT_OK);
    EXPECT_EQ(packets, 0u);
}

// Fills the table with one filter, overflows it, empties it with a single unsubscribe and uses it
// again. The counts of recorded packets show which calls reached the broker.
TEST_F(MqttScripted, SubscriptionTableLimitsAndUnsubscribe) {
    ClientPtr client = Connected();
    // A filter that is not in the table is refused locally.
    EXPECT_EQ(tarn_iot_mqtt_unsubscribe(client.get(), "never", 5), IOT_E_FAIL);

    Inbox inbox;
    // The same filter each time: a repeated subscription takes an entry of its own and does not
    // replace the earlier one.
    for (size_t index = 0; index < TARN_IOT_MQTT_MAX_SUBSCRIPTIONS; ++index) {
        ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "many", 4, 1, RecordMessage, &inbox),
                  IOT_OK);
    }
    // Refused before anything is sent: no handler could take what the broker would send.
    EXPECT_EQ(tarn_iot_mqtt_subscribe(client.get(), "more", 4, 1, RecordMessage, &inbox),
              IOT_E_SUBSCRIPTIONS_FULL);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);

    ASSERT_EQ(tarn_iot_mqtt_unsubscribe(client.get(), "many", 4), IOT_OK);
    // The broker has answered it: everything the client sent before is recorded, and an
    // UNSUBSCRIBE of the unknown filter would have come first.
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_SUBSCRIBE).size(), 1000u);
    // One UNSUBSCRIBE goes out however many entries share the filter, and all of them are cleared.
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_UNSUBSCRIBE).size(), 1u);
    for (const tarn_iot_mqtt_subscription& entry : client->subscriptions) {
        EXPECT_EQ(entry.topic_filter, nullptr);
    }
    // The cleared entries can be taken again, even by a filter that was refused while the table
    // was full.
    EXPECT_EQ(tarn_iot_mqtt_subscribe(client.get(), "more", 4, 1, RecordMessage, &inbox), IOT_OK);
}

// Delivery finds a topic's entries among many without walking the table, and still calls
// them in table order: plain filters, a wildcard, a filter subscribed twice; unsubscribing
// and handing an entry a new handler take effect for the next message.
TEST_F(MqttScripted, DeliveryFindsItsEntriesAmongManyInTableOrder) {
    ClientPtr client = Connected();
    std::vector<std::string> filters;
    // Three digits keep every filter at 17 characters, the length that the calls below write out.
    for (int device = 0; device < 300; ++device) {
        char filter[32];
        std::snprintf(filter, sizeof filter, "/d2s/o/t/D%03d/raw", device);
        filters.push_back(filter);
    }
    std::vector<int> calls;
    // The data pointer leads to a pair of the shared list and the subscription's own number, so
    // the list shows which entries were called and in what order.
    auto handler = [](tarn_iot_mqtt_client*, const char*, uint16_t, tarn_iot_mqtt_message*,
                      void* data) {
        auto* mark = static_cast<std::pair<std::vector<int>*, int>*>(data);
        mark->first->push_back(mark->second);
    };
    std::vector<std::pair<std::vector<int>*, int>> marks;
    // Numbers 0 to 299 go to the device filters, 300 to the wildcard, 301 to the second
    // subscription of device 7 and 302 to the replaced handler. The vector must be complete before
    // the first subscribe: its elements' addresses are handed out, and growth would move them.
    for (int mark = 0; mark < 303; ++mark) {
        marks.emplace_back(&calls, mark);
    }
    for (int device = 0; device < 300; ++device) {
        ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), filters[device].c_str(),
                                          static_cast<uint16_t>(filters[device].size()), 1, handler,
                                          &marks[device]),
                  IOT_OK);
    }
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "/d2s/o/t/+/raw", 14, 1, handler, &marks[300]),
              IOT_OK);
    ASSERT_EQ(
        tarn_iot_mqtt_subscribe(client.get(), filters[7].c_str(), 17, 1, handler, &marks[301]),
        IOT_OK);
    // Calls the delivery function directly, without the broker, and returns a copy of the calls
    // that this one topic caused. No match is still IOT_OK, with an empty list.
    auto deliver = [&](const std::string& topic) {
        calls.clear();
        tarn_iot_mqtt_message message{};
        EXPECT_EQ(
            mqtt_deliver(client.get(), topic.data(), static_cast<uint16_t>(topic.size()), &message),
            IOT_OK);
        return calls;
    };
    // The wildcard entry lies between the two plain ones for device 7, so plain and wildcard
    // matches have to be merged by table position: 7, 300, 301.
    EXPECT_EQ(deliver(filters[7]), (std::vector<int>{7, 300, 301}));
    EXPECT_EQ(deliver(filters[299]), (std::vector<int>{299, 300}));
    // The plain filters end at D299, so only the wildcard takes this topic.
    EXPECT_EQ(deliver("/d2s/o/t/D300/raw"), (std::vector<int>{300}));
    EXPECT_EQ(deliver("/d2s/o/t/D007/status"), (std::vector<int>{}));

    // Removes both entries for device 7, numbers 7 and 301; the wildcard still matches.
    ASSERT_EQ(tarn_iot_mqtt_unsubscribe(client.get(), filters[7].c_str(), 17), IOT_OK);
    EXPECT_EQ(deliver(filters[7]), (std::vector<int>{300}));
    EXPECT_EQ(deliver(filters[8]), (std::vector<int>{8, 300}));
    // The entry keeps its place and only its handler data changes, which is why 302 is called
    // before 300 below.
    ASSERT_EQ(tarn_iot_mqtt_set_message_handler(client.get(), filters[8].c_str(), 17, handler,
                                                &marks[302]),
              IOT_OK);
    EXPECT_EQ(deliver(filters[8]), (std::vector<int>{302, 300}));
    // Device 7 has no entry any more, and setting a handler does not create one.
    EXPECT_EQ(tarn_iot_mqtt_set_message_handler(client.get(), filters[7].c_str(), 17, handler,
                                                &marks[302]),
              IOT_E_FAIL);
}

TEST_F(MqttScripted, AcknowledgementsMatchTheirRequestAndRefusalsFail) {
    // The command time-out is really waited out below, so it is made short, and before the client
    // is built.
    params_.command_timeout_ms = 300;
    ClientPtr client = Connected();
    // A PUBACK that carries another request's identifier does not complete this publish.
    broker_.answer_publishes = false;
    // Sent ahead of the publish, so it is already on its way when the client starts to wait for
    // its own PUBACK.
    ASSERT_TRUE(broker_.Send({0x40, 0x02, 0x77, 0x77}));
    const unsigned char payload[] = {7};
    tarn_iot_mqtt_message message{};
    message.qos = 1;
    message.payload = payload;
    message.payload_len = 1;
    EXPECT_EQ(tarn_iot_mqtt_publish(client.get(), "t/x", 3, &message), IOT_E_WAIT_TIMEOUT);
    broker_.answer_publishes = true;
    // The time-out cost only that one publish: the connection is still usable and the same message
    // goes through.
    EXPECT_EQ(tarn_iot_mqtt_publish(client.get(), "t/x", 3, &message), IOT_OK);

    // A filter the broker refuses is a failure and takes no table entry.
    broker_.granted_code = 0x80;
    Inbox inbox;
    EXPECT_EQ(tarn_iot_mqtt_subscribe(client.get(), "no/#", 4, 1, RecordMessage, &inbox),
              IOT_E_FAIL);
    EXPECT_EQ(client->subscriptions[0].topic_filter, nullptr);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
    broker_.granted_code = 1;
    EXPECT_EQ(tarn_iot_mqtt_subscribe(client.get(), "no/#", 4, 1, RecordMessage, &inbox), IOT_OK);
    // The entry that the refused subscribe left free is the one taken now.
    EXPECT_NE(client->subscriptions[0].topic_filter, nullptr);
}

// A broker may send a subscription's retained message before the SUBACK: the entry is in place
// before SUBSCRIBE goes out, so the message is delivered and acknowledged. An entry whose
// filter the broker refuses, or whose SUBACK never comes, is taken back.
TEST_F(MqttScripted, AMessageBeforeTheSubackReachesTheNewSubscription) {
    params_.command_timeout_ms = 300;
    ClientPtr client = Connected();
    broker_.Retain("ret/a", "kept");
    Inbox inbox;
    // There is no yield between this call and the check of the inbox, so the message must have
    // been delivered while the subscribe waited for its SUBACK.
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "ret/a", 5, 1, RecordMessage, &inbox), IOT_OK);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].topic, "ret/a");
    EXPECT_EQ(inbox.messages[0].payload, "kept");
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBACK, 1));
    // The retained message came at QoS 1, so the client acknowledges it with the identifier it
    // carried, even in the middle of a subscribe.
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_PUBACK)[0], (Bytes{0x40, 0x02, 0x70, 0x01}));

    broker_.Refuse("ret/refused");
    EXPECT_EQ(tarn_iot_mqtt_subscribe(client.get(), "ret/refused", 11, 1, RecordMessage, &inbox),
              IOT_E_FAIL);
    broker_.answer_subscribes = false;
    EXPECT_EQ(tarn_iot_mqtt_subscribe(client.get(), "ret/silent", 10, 1, RecordMessage, &inbox),
              IOT_E_WAIT_TIMEOUT);
    // Entry 0 belongs to "ret/a". Entry 1 would be the next in line, and both failed subscribes
    // must have left it empty.
    EXPECT_EQ(client->subscriptions[1].topic_filter, nullptr);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
    // Two messages for the filters that failed, then one for the filter that holds. Packets on a
    // connection keep their order, so once "live" is the second message in the inbox, the other
    // two have been passed over.
    ASSERT_TRUE(broker_.Send(PublishPacket("ret/refused", "x", 0, 0)));
    ASSERT_TRUE(broker_.Send(PublishPacket("ret/silent", "y", 0, 0)));
    ASSERT_TRUE(broker_.Send(PublishPacket("ret/a", "live", 0, 0)));
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return inbox.messages.size() == 2; }));
    EXPECT_EQ(inbox.messages[1].payload, "live");
}

TEST_F(MqttScripted, OversizedPacketIsDrainedAndTheNextOneRead) {
    ClientPtr client = Connected();
    Inbox inbox;
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "big/#", 5, 0, RecordMessage, &inbox), IOT_OK);
    // Makes a packet far larger than the read buffer. All of it must be read off the connection,
    // or its remaining bytes would be taken for the header of the next packet.
    std::string huge(600000 - 9, 'z');
    Bytes oversized = PublishPacket("big/1", huge, 0, 0);
    ASSERT_TRUE(broker_.Send(oversized));
    ASSERT_TRUE(broker_.Send(PublishPacket("big/2", "after", 0, 0)));
    // The caller is told of the dropped packet through the status, yet the client stays IDLE and
    // connected.
    iot_status status = YieldUntilNotOk(client.get());
    EXPECT_EQ(status, IOT_E_RX_LENGTH);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return !inbox.messages.empty(); }));
    EXPECT_EQ(inbox.messages[0].topic, "big/2");
    EXPECT_EQ(inbox.messages[0].payload, "after");

    // The largest packet that fits the read buffer is still delivered whole.
    std::string largest(TARN_IOT_MQTT_BUFFER_SIZE - 4 - 2 - 5, 'y');
    ASSERT_TRUE(broker_.Send(PublishPacket("big/3", largest, 0, 0)));
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return inbox.messages.size() == 2; }));
    EXPECT_EQ(inbox.messages[1].payload, largest);
    // One byte more than the buffer holds, so this one is dropped. The empty payload after it must
    // arrive as the third message.
    ASSERT_TRUE(broker_.Send(PublishPacket("big/4", largest + "y", 0, 0)));
    ASSERT_TRUE(broker_.Send(PublishPacket("big/5", "", 0, 0)));
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return inbox.messages.size() == 3; }));
    EXPECT_EQ(inbox.messages[2].topic, "big/5");
}

// Packets come in pieces that have nothing to do with their bounds: many in one piece, one
// cut inside its header or its length, one larger than what the reader takes ahead. Each is
// delivered whole, once and in order.
TEST_F(MqttScripted, PacketsAreReassembledWhateverPiecesTheyCameIn) {
    ClientPtr client = Connected();
    Inbox inbox;
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "in/#", 4, 1, RecordMessage, &inbox), IOT_OK);
    std::vector<std::string> payloads;
    // Payload sizes around 128 and 16384, where the remaining-length field is about to gain a
    // byte, as well as empty, tiny and large ones. Twelve sizes with four copies each make 48
    // messages.
    for (size_t size : {0, 1, 2, 127, 128, 300, 16383, 16384, 70000, 65536, 5, 9}) {
        for (int copy = 0; copy < 4; ++copy) {
            std::string payload(size, static_cast<char>('a' + payloads.size() % 26));
            if (size > 0) {
                payload.back() = '$';  // the last byte tells a payload cut short
            }
            payloads.push_back(payload);
        }
    }
    Bytes stream;
    for (size_t index = 0; index < payloads.size(); ++index) {
        // QoS 0 and 1 alternate, so packets with and without an identifier are mixed. The topic
        // carries the index for the order check, and the identifier is the index plus one because
        // 0 is not allowed.
        Bytes packet = PublishPacket("in/" + std::to_string(index), payloads[index], index % 2,
                                     static_cast<uint16_t>(index + 1));
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    // Sends from a thread of its own, because a large send can block until the client reads, and
    // the client reads only while this test yields.
    std::thread sender([&] {
        // The piece size wanders between 1 and 40009 without regard to packet bounds: 1, 8, 57,
        // 400, 2801, 19608, 17230 and so on.
        for (size_t at = 0, piece = 1; at < stream.size(); piece = piece * 7 % 40009 + 1) {
            size_t length = std::min(piece, stream.size() - at);
            broker_.Send(Bytes(stream.begin() + at, stream.begin() + at + length));
            at += length;
            // A pause after some pieces, such as the one of 57 bytes, lets the client run out of
            // data in the middle of a packet.
            if (piece % 3 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    bool all = YieldUntil(
        client.get(), [&] { return inbox.messages.size() >= payloads.size(); }, 10000);
    // Joined before the ASSERT: a return with the thread still joinable would end the whole
    // program.
    sender.join();
    ASSERT_TRUE(all) << inbox.messages.size() << " of " << payloads.size();
    // Comparing by index checks content and order together: a lost, doubled or swapped message
    // shifts the rest.
    for (size_t index = 0; index < payloads.size(); ++index) {
        EXPECT_EQ(inbox.messages[index].topic, "in/" + std::to_string(index));
        EXPECT_EQ(inbox.messages[index].payload, payloads[index]) << "message " << index;
    }
    EXPECT_EQ(disconnects_, 0);
}

TEST_F(MqttScripted, UnexpectedAndMalformedPacketsLeaveTheConnectionUp) {
    ClientPtr client = Connected();
    Inbox inbox;
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "m/#", 3, 1, RecordMessage, &inbox), IOT_OK);
    struct Case {
        Bytes packet;
        iot_status status;
    };
    // Each packet is complete by its own length field, so the client can step over it and find the
    // next one. What is wrong lies in the type, the flags or the contents.
    const Case cases[] = {
        {{0x62, 0x02, 0x00, 0x01}, IOT_E_UNEXPECTED_PACKET},  // PUBREL
        {{0xC0, 0x00}, IOT_E_UNEXPECTED_PACKET},              // PINGREQ
        {{0x00, 0x00}, IOT_E_UNEXPECTED_PACKET},              // reserved 0
        {{0xF0, 0x01, 0x00}, IOT_E_UNEXPECTED_PACKET},        // reserved 15
        {{0x10, 0x00}, IOT_E_UNEXPECTED_PACKET},              // CONNECT
        // PUBLISH whose topic length runs past the packet, and one without its packet id.
        {{0x30, 0x04, 0x00, 0x09, 'a', 'b'}, IOT_E_FAIL},
        {{0x32, 0x03, 0x00, 0x01, 'm'}, IOT_E_FAIL},
        {{0x36, 0x05, 0x00, 0x01, 'm', 0x00, 0x01}, IOT_E_FAIL},  // QoS 3
    };
    for (const Case& c : cases) {
        // Sent one at a time, so that the status belongs to this packet and not to a neighbour.
        ASSERT_TRUE(broker_.Send(c.packet));
        iot_status status = YieldUntilNotOk(client.get());
        EXPECT_EQ(status, c.status) << int(c.packet[0]);
    }
    EXPECT_TRUE(inbox.messages.empty());
    // A rejected PUBLISH is not acknowledged either, even where its header asks for QoS 1.
    EXPECT_TRUE(broker_.ReceivedOfType(MQTT_PUBACK).empty());
    // A good message must still get through on the same connection.
    ASSERT_TRUE(broker_.Send(PublishPacket("m/ok", "fine", 1, 9)));
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return inbox.messages.size() == 1; }));
    EXPECT_EQ(inbox.messages[0].payload, "fine");
    EXPECT_EQ(disconnects_, 0);
}

TEST_F(MqttScripted, PublishCutShortByAClosedConnection) {
    ClientPtr client = Connected(0);
    // The header announces 20 bytes but only 5 follow, so the client is left waiting inside the
    // packet when the connection closes.
    ASSERT_TRUE(broker_.Send({0x30, 20, 0x00, 0x03, 'a', '/', 'b'}));
    broker_.CloseConnection();
    // The yield that meets the cut handles the loss; without auto-reconnect the client stays
    // down.
    EXPECT_EQ(YieldUntilNotOk(client.get()), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_LOST);
    EXPECT_EQ(disconnects_, 1);
    // A further yield gives the same status but does not call the disconnect handler a second
    // time.
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(disconnects_, 1);
}

TEST_F(MqttScripted, DisconnectOnRequest) {
    ClientPtr client = Connected();
    ASSERT_EQ(tarn_iot_mqtt_disconnect(client.get()), IOT_OK);
    ASSERT_TRUE(broker_.WaitForType(MQTT_DISCONNECT, 1));
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_DISCONNECT)[0], (Bytes{0xE0, 0x00}));
    // CLOSED is the state after a requested disconnect, LOST the one after a failure.
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_CLOSED);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_USER_DISCONNECTED);
    // The disconnect handler tells of losses only, so a disconnect on request does not call it.
    EXPECT_EQ(disconnects_, 0);
    // A closed client can connect again, here with the options it has stored.
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), nullptr), IOT_OK);
}

// Over a real socket the yield that never waits returns at once with nothing there, though one
// read of the transport would wait 5 s; the reading thread's wait sees the socket: nothing,
// then a PUBLISH, then the broker's close, after which there is no socket to wait on.
TEST_F(MqttScripted, AReadyYieldNeverWaitsAndTheReadingThreadsWaitSeesTheSocket) {
    params_.network_timeout_ms = 5000;
    ClientPtr client = Connected(0);
    Inbox inbox;
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "w/#", 3, 1, RecordMessage, &inbox), IOT_OK);
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client.get(), 0), IOT_OK) << "the SUBACK's read: look";
    auto start = std::chrono::steady_clock::now();
    tarn_iot_mqtt_yield_counts counts{};
    EXPECT_EQ(tarn_iot_mqtt_yield_ready(client.get(), &counts), IOT_OK);
    EXPECT_EQ(counts.packets_read, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client.get(), 0), IOT_ST_NOTHING_TO_READ);
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client.get(), 30), IOT_ST_NOTHING_TO_READ);

    ASSERT_TRUE(broker_.Send(PublishPacket("w/1", "hello", 1, 5)));
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client.get(), 3000), IOT_OK);
    ASSERT_TRUE(loopback::WaitFor([&] {
        tarn_iot_mqtt_yield_ready(client.get(), nullptr);
        return inbox.messages.size() == 1;
    }));
    EXPECT_EQ(inbox.messages[0].payload, "hello");
    ASSERT_TRUE(broker_.WaitForType(MQTT_PUBACK, 1));

    broker_.CloseConnection();
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client.get(), 3000), IOT_OK);
    EXPECT_EQ(tarn_iot_mqtt_yield_ready(client.get(), nullptr), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(tarn_iot_mqtt_loss_cause(client.get()), MQTT_LOSS_CLOSED_BY_PEER);
    EXPECT_EQ(disconnects_, 1);
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client.get(), 0), IOT_E_NOT_CONNECTED);
}

// ---- keep-alive and reconnection on the pushed clock -----------------------------------------

class MqttTimed : public MqttScripted {
protected:
    // A fixture member, so it is in place before a test makes its client and remains until that
    // client is gone.
    TestClock clock_{TestClock::kRunning};
};

TEST_F(MqttTimed, OnePingPerKeepAliveInterval) {
    ClientPtr client = Connected();
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_OK);
    EXPECT_TRUE(broker_.ReceivedOfType(MQTT_PINGREQ).empty());
    for (size_t interval = 1; interval <= 3; ++interval) {
        // Half of the 60 second keep-alive: no new ping may have gone out yet, so the count is
        // still that of the earlier intervals.
        clock_.Advance(30000);
        EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_OK);
        EXPECT_EQ(broker_.ReceivedOfType(MQTT_PINGREQ).size(), interval - 1);
        // Completes the interval, so the next yield sends the ping.
        clock_.Advance(30000);
        EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_OK);
        ASSERT_TRUE(broker_.WaitForType(MQTT_PINGREQ, interval));
        // The PINGRESP comes back; a few more yields send nothing more.
        ASSERT_TRUE(YieldUntil(client.get(), [&] { return client->ping_outstanding == 0; }));
        for (int pass = 0; pass < 5; ++pass) {
            EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_OK);
        }
        EXPECT_EQ(broker_.ReceivedOfType(MQTT_PINGREQ).size(), interval);
    }
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_PINGREQ)[0], (Bytes{0xC0, 0x00}));
    EXPECT_EQ(disconnects_, 0);
}

TEST_F(MqttTimed, MissingPingrespIsALossAtTheNextDueTime) {
    ClientPtr client = Connected();
    broker_.answer_pings = false;
    // The first ping goes out at 60 s and gets no answer.
    clock_.Advance(60000);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_OK);
    ASSERT_TRUE(broker_.WaitForType(MQTT_PINGREQ, 1));
    // At 119 s the answer is overdue in no sense yet: the client checks for it only when the next
    // ping would be due.
    clock_.Advance(59000);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_OK);
    EXPECT_EQ(disconnects_, 0);
    // At 120 s the next ping is due while the first is still unanswered. That is the loss, and no
    // second ping is sent.
    clock_.Advance(1000);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(disconnects_, 1);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_RECONNECT_WAIT);
    EXPECT_EQ(broker_.ReceivedOfType(MQTT_PINGREQ).size(), 1u);
    EXPECT_TRUE(broker_.WaitForType(MQTT_DISCONNECT, 1));  // attempted on the way out

    // One second later the client reconnects by itself.
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_RECONNECT_PENDING);
    clock_.Advance(1000);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_RECONNECTED);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
    EXPECT_EQ(reconnecting_, 1);
    EXPECT_EQ(reconnected_, 1);
    EXPECT_EQ(disconnects_, 1);
    // The new connection must not inherit the unanswered ping, or its first due time would count
    // as another loss.
    EXPECT_EQ(client->ping_outstanding, 0);
}

// The broker stalls inside a PUBLISH without closing and carries on later with the rest, whose
// payload is a complete PUBLISH for another device. A stall shorter than the packet time-out
// costs nothing: the packet is read whole, one message with those bytes as its payload. A stall
// that outlasts it gives the connection up, not before the time-out has passed, and the rest
// that comes after never comes out as a message.
TEST_F(MqttTimed, APeerThatStallsInTheMiddleOfAPacketWithoutClosing) {
    // Fixes the limit that the 14 s stall stays under and the second stall exceeds.
    params_.packet_timeout_ms = 15000;
    // Without auto-reconnect a connection that is given up stays down, so late bytes cannot be
    // mixed up with a new session.
    ClientPtr client = Connected(0);
    Inbox inbox;
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "/d2s/#", 6, 1, RecordMessage, &inbox), IOT_OK);
    broker_.answer_pings = false;
    const Bytes injected = PublishPacket("/d2s/d/evil/x/y/raw", "INJECTED", 0, 0);
    const std::string payload(injected.begin(), injected.end());
    const Bytes victim = PublishPacket("/d2s/d/dev1/x/raw", payload, 0, 0);
    // Cuts the packet exactly where its payload starts. What is left to send then looks like a
    // packet of its own to a reader that has lost its place.
    const Bytes head(victim.begin(), victim.end() - injected.size());

    // 14 s of stall, then the rest.
    ASSERT_TRUE(broker_.Send(head));
    // The yield below is held inside the half packet, so another thread has to move the clock and
    // send the rest. The first pause gives the client time to start waiting; the jump of 14 s
    // stays below the limit.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clock_.Advance(14000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        broker_.Send(injected);
    });
    bool delivered = YieldUntil(client.get(), [&] { return !inbox.messages.empty(); });
    // Joined before the ASSERT, which could otherwise return with the thread still running.
    resume.join();
    ASSERT_TRUE(delivered);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].topic, "/d2s/d/dev1/x/raw");
    EXPECT_EQ(inbox.messages[0].payload, payload);
    EXPECT_EQ(disconnects_, 0);

    // A stall for good: time runs a second per 5 ms while the client waits for the rest.
    ASSERT_TRUE(broker_.Send(head));
    const uint64_t stalled_at = TestClock::Now();
    // Written by this thread and read by the clock thread, hence atomic.
    std::atomic<bool> lost{false};
    std::thread clock_runner([&] {
        while (!lost) {
            clock_.Advance(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    iot_status status = YieldUntilNotOk(client.get());
    // Must come before the join, since the clock thread loops until it sees the flag.
    lost = true;
    clock_runner.join();
    EXPECT_EQ(status, IOT_E_NOT_CONNECTED);
    // Now() is compared in microseconds, so the 15000 ms limit is multiplied by 1000.
    EXPECT_GE(TestClock::Now() - stalled_at, 15000u * 1000) << "given up before the time-out";
    EXPECT_EQ(disconnects_, 1);
    EXPECT_TRUE(broker_.WaitForType(MQTT_DISCONNECT, 1));
    // The clock has covered about half of the 60 s keep-alive by now, so only the packet time-out
    // can have ended the connection.
    EXPECT_TRUE(broker_.ReceivedOfType(MQTT_PINGREQ).empty()) << "the stall, not the keep-alive";

    // The result is ignored, as the connection may already be closed at this end. What matters is
    // that these bytes do not turn up in the inbox.
    broker_.Send(injected);
    for (int pass = 0; pass < 20; ++pass) {
        EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_E_NOT_CONNECTED);
    }
    EXPECT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(disconnects_, 1);
}

TEST_F(MqttTimed, BackoffDoublesEightTimesThenGivesUp) {
    ClientPtr client = Connected();
    Inbox inbox;
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "keep/#", 6, 1, RecordMessage, &inbox), IOT_OK);
    // Listening stops before the connection is cut, so that no reconnection attempt can find an
    // open port.
    broker_.StopListening();
    broker_.CloseConnection();
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return disconnects_ == 1; }));
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_RECONNECT_WAIT);

    uint32_t wait_ms = 1000;
    // The waits are 1, 2, 4, 8, 16, 32, 64 and 128 seconds, each counted from the attempt before
    // it.
    for (int attempt = 1; attempt <= 8; ++attempt, wait_ms *= 2) {
        // Stops 20 ms short of the due time, which leaves room for the time the test itself takes
        // on a running clock.
        clock_.Advance(wait_ms - 20);
        EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_RECONNECT_PENDING);
        EXPECT_EQ(reconnecting_, attempt - 1) << "early attempt " << attempt;
        clock_.Advance(20);
        iot_status status = tarn_iot_mqtt_yield_once(client.get());
        EXPECT_EQ(reconnecting_, attempt) << "attempt " << attempt;
        // The first seven failures leave a next attempt pending; the eighth ends the series.
        EXPECT_EQ(status, attempt < 8 ? IOT_ST_RECONNECT_PENDING : IOT_E_RECONNECT_GAVE_UP);
    }
    // However much time passes, a client that has given up makes no further attempt by itself.
    clock_.Advance(1000000);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_E_RECONNECT_GAVE_UP);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_E_RECONNECT_GAVE_UP);
    EXPECT_EQ(reconnecting_, 8);
    EXPECT_EQ(reconnected_, 0);
    EXPECT_EQ(disconnects_, 1);
    // Only the original connection was accepted.
    EXPECT_EQ(broker_.connections(), 1);
}

// A broker that refuses the session's credentials (CONNACK 4 or 5) will refuse them at every
// attempt: the automatic reconnection gives up at once with that refusal, so that its owner
// fetches new credentials, instead of backing off for minutes. A broker that is unavailable
// (CONNACK 3) is tried again after the doubled wait, as before.
TEST_F(MqttTimed, ACredentialRefusalEndsTheAutomaticReconnectionAtOnce) {
    struct Case {
        int code;
        iot_status first;  // the yield of the first attempt
        iot_status next;   // a yield once the doubled wait has passed
        uint32_t due_ms;   // then: the time until the next attempt
    };
    // For code 3 the first attempt comes after 1 s and fails, the second after 2 s more and fails
    // too, so the next wait is 4000 ms. Codes 4 and 5 end after the first attempt, with nothing
    // left to wait for.
    const Case cases[] = {
        {4, IOT_E_CONNACK_CREDENTIALS, IOT_E_RECONNECT_GAVE_UP, 0},
        {5, IOT_E_CONNACK_NOT_AUTHORIZED, IOT_E_RECONNECT_GAVE_UP, 0},
        {3, IOT_ST_RECONNECT_PENDING, IOT_ST_RECONNECT_PENDING, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The code of the previous case is still set, and with it the first connect of this client
        // would be refused.
        broker_.connack_code = 0;
        ClientPtr client = Connected();
        // The counters belong to the fixture and carry over from case to case, so they are cleared
        // before the loss is provoked.
        disconnects_ = 0;
        reconnecting_ = 0;
        broker_.CloseConnection();
        ASSERT_TRUE(YieldUntil(client.get(), [&] { return disconnects_ == 1; }));
        // Changed only after the first connection is lost, so that just the reconnection meets the
        // refusal.
        broker_.connack_code = c.code;
        clock_.Advance(1000);
        EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), c.first);
        EXPECT_EQ(reconnecting_, 1);
        clock_.Advance(2000);
        EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), c.next);
        EXPECT_EQ(reconnecting_, c.code == 3 ? 2 : 1);
        // A due time of 0 is also what a client that has given up reports, so the caller has to go
        // by the yield's status to tell the two apart.
        EXPECT_EQ(tarn_iot_mqtt_reconnect_due_ms(client.get()), c.due_ms);
        // The state does not show the end of the attempts either: it is the same in all three
        // cases.
        EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_RECONNECT_WAIT);
    }
}

// While a reconnection waits for its time, a yield looks at the back-off timer once and
// returns (with time standing still, a yield that kept testing it for its window would never
// return), and the caller can learn how long to sleep.
TEST_F(MqttScripted, APendingReconnectionIsLookedAtOnceAndSaysWhenItIsDue) {
    ClientPtr client = Connected();
    broker_.StopListening();
    broker_.CloseConnection();
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return disconnects_ == 1; }));
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_RECONNECT_WAIT);

    // Made only now, after the loss. The back-off timer was started before that, so part of its
    // second has already gone, and the first due time is checked as a range.
    TestClock clock;
    uint32_t packets = 5;
    EXPECT_EQ(tarn_iot_mqtt_yield_counted(client.get(), &packets), IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(packets, 0u);
    uint32_t due_ms = tarn_iot_mqtt_reconnect_due_ms(client.get());
    EXPECT_GT(due_ms, 500u);
    EXPECT_LE(due_ms, 1000u);
    // One millisecond early: the yield must not make an attempt yet.
    clock.Advance(due_ms - 1);
    EXPECT_EQ(tarn_iot_mqtt_reconnect_due_ms(client.get()), 1u);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(reconnecting_, 0);
    clock.Advance(1);
    EXPECT_EQ(tarn_iot_mqtt_reconnect_due_ms(client.get()), 0u);
    // The attempt is made and fails, as the broker no longer listens, and a new wait begins.
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(reconnecting_, 1);
    // Time stands still between the attempt and this call, so the doubled wait can be compared
    // exactly.
    EXPECT_EQ(tarn_iot_mqtt_reconnect_due_ms(client.get()), 2000u) << "the wait doubled";
}

TEST_F(MqttTimed, HandlerThatReconnectsByHandKeepsItsConnection) {
    // Replaces the handler from SetUp, while the data pointer set there still leads to the
    // fixture. It runs inside the yield that found the loss and reconnects before it returns.
    params_.disconnect_handler = [](tarn_iot_mqtt_client* client, void* data) {
        ++static_cast<MqttScripted*>(data)->disconnects_;
        EXPECT_EQ(tarn_iot_mqtt_attempt_reconnect(client), IOT_ST_RECONNECTED);
    };
    // Auto-reconnect is off, so only the handler can bring the connection back.
    ClientPtr client = Connected(0);
    Inbox inbox;
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "hand/#", 6, 1, RecordMessage, &inbox), IOT_OK);
    broker_.CloseConnection();
    iot_status status = YieldUntilNotOk(client.get());
    // The yield notices that the handler has reconnected and reports that, without tearing the new
    // connection down.
    EXPECT_EQ(status, IOT_ST_RECONNECTED);
    EXPECT_EQ(disconnects_, 1);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
    EXPECT_EQ(tarn_iot_mqtt_attempt_reconnect(client.get()), IOT_E_ALREADY_CONNECTED);
    ASSERT_TRUE(broker_.WaitForType(MQTT_SUBSCRIBE, 2));  // renewed on the new connection
    ASSERT_TRUE(broker_.Send(PublishPacket("hand/1", "back", 0, 0)));
    // The message arrives through the old table entry: the handler and inbox given to the first
    // subscribe are still in use.
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return inbox.messages.size() == 1; }));
}

}  // namespace

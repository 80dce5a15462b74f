// The MQTT client against a real mosquitto broker on a loopback port of its own: credentials,
// QoS 1 round trips through wildcard subscriptions, publishing from inside a delivery, a broker
// that dies and comes back on the same port, host threads publishing while one reading thread
// waits without their lock, a connection opened apart and adopted, and a take-over of the
// client id.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iot/mqtt_client.h"
#include "mqtt_test_support.h"
#include "support/test_clock.h"

namespace {

using namespace mqtt_test;

// Gives each test a broker of its own and one set of client parameters. A test that needs other
// settings changes params_ before it calls Connected, which passes them on to the new client.
class MqttMosquitto : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(broker_.Start()) << "mosquitto did not start";
        params_ = FastParams();
        // The lambda captures nothing, so it converts to the plain function pointer the library
        // takes; the fixture comes back through the data pointer. All clients made from params_
        // add to the same count.
        params_.disconnect_handler = [](tarn_iot_mqtt_client*, void* data) {
            ++static_cast<MqttMosquitto*>(data)->disconnects_;
        };
        params_.disconnect_handler_data = this;
    }

    // Fills in pointers, not copies, so the strings passed in must outlive the use of the result.
    // A null password leaves that field at its default and sends the user name alone.
    static tarn_iot_mqtt_connect_params Options(const char* client_id, const char* password) {
        tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
        options.client_id = client_id;
        options.client_id_len = static_cast<uint16_t>(strlen(client_id));
        options.username = Mosquitto::kUser;
        options.username_len = static_cast<uint16_t>(strlen(Mosquitto::kUser));
        if (password != nullptr) {
            options.password = password;
            options.password_len = static_cast<uint16_t>(strlen(password));
        }
        return options;
    }

    ClientPtr Connected(const char* client_id) {
        ClientPtr client = MakeClient(broker_.port(), params_);
        tarn_iot_mqtt_connect_params options = Options(client_id, Mosquitto::kPassword);
        // An EXPECT, because ASSERT macros return without a value and cannot stand in a function
        // that returns one. On failure the caller still gets the client, unconnected.
        EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), &options), IOT_OK);
        return client;
    }

    // The message only points at the payload, which therefore has to last for the call. At QoS 1
    // the call reads until the PUBACK has come, so IOT_OK means that the broker has taken the
    // message.
    static iot_status Publish(tarn_iot_mqtt_client* client, const std::string& topic,
                              const std::string& payload, uint32_t qos = 1) {
        tarn_iot_mqtt_message message{};
        message.qos = qos;
        message.payload = reinterpret_cast<const unsigned char*>(payload.data());
        message.payload_len = static_cast<uint32_t>(payload.size());
        return tarn_iot_mqtt_publish(client, topic.data(), static_cast<uint16_t>(topic.size()),
                                     &message);
    }

    // The tests hold their clients as locals, so these are gone before the fixture and its broker
    // are destroyed.
    Mosquitto broker_{Mosquitto::kWithUser};
    tarn_iot_mqtt_init_params params_{};
    int disconnects_ = 0;
};

// Uses one client throughout, which shows that a refused connect leaves it fit for another try.
TEST_F(MqttMosquitto, ConnectsWithThePasswordAndIsRefusedWithout) {
    ClientPtr client = MakeClient(broker_.port(), params_);
    tarn_iot_mqtt_connect_params wrong = Options("cred-test", "not-the-password");
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), &wrong), IOT_E_CONNACK_NOT_AUTHORIZED);
    // A refusal leaves the client in the lost state, not in a half-open one, and connect may be
    // called again from there.
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_LOST);
    tarn_iot_mqtt_connect_params none = Options("cred-test", nullptr);
    EXPECT_EQ(tarn_iot_mqtt_connect(client.get(), &none), IOT_E_CONNACK_NOT_AUTHORIZED);

    tarn_iot_mqtt_connect_params right = Options("cred-test", Mosquitto::kPassword);
    ASSERT_EQ(tarn_iot_mqtt_connect(client.get(), &right), IOT_OK);
    EXPECT_TRUE(tarn_iot_mqtt_is_client_connected(client.get()));
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_disconnect(client.get()), IOT_OK);
    // After a disconnect that the user asked for, yield says so instead of reporting a loss or
    // starting to reconnect.
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client.get()), IOT_ST_USER_DISCONNECTED);
}

TEST_F(MqttMosquitto, WildcardSubscriptionsDeliverInTableOrder) {
    ClientPtr subscriber = Connected("sub");
    ClientPtr publisher = Connected("pub");
    // Both handlers also note their number in one list, so that the order of the calls shows.
    struct Seen {
        // Each subscription has its own inbox, while the order list is shared; the inboxes alone
        // could not tell which handler ran first.
        Inbox one_level{{}, 1};
        Inbox every_level{{}, 2};
        std::vector<int> order;
    } seen;
    // Both handlers get the same Seen through data, note their number, then pass the message on to
    // the recorder with their own inbox.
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
    // Subscribed first, so it comes first in the client's table. The handler order checked below
    // follows from this, so these two calls must not change places.
    ASSERT_EQ(tarn_iot_mqtt_subscribe(subscriber.get(), "tarn/+/data", 11, 1, first_handler, &seen),
              IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_subscribe(subscriber.get(), "tarn/#", 6, 1, second_handler, &seen),
              IOT_OK);

    ASSERT_EQ(Publish(publisher.get(), "tarn/dev1/data", "first"), IOT_OK);
    ASSERT_EQ(Publish(publisher.get(), "tarn/dev1/other", "second"), IOT_OK);
    ASSERT_EQ(Publish(publisher.get(), "elsewhere/data", "never"), IOT_OK);
    // Three is the sum over both inboxes: the first message matches both filters and counts twice,
    // the second matches only "tarn/#", and the third matches neither.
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
    // Handlers 1 and 2 run for tarn/dev1/data, in table order, then 2 alone for tarn/dev1/other.
    EXPECT_EQ(seen.order, (std::vector<int>{1, 2, 2}));

    // The next message matches both filters again, so a handler left behind for the removed one
    // would be called.
    ASSERT_EQ(tarn_iot_mqtt_unsubscribe(subscriber.get(), "tarn/#", 6), IOT_OK);
    ASSERT_EQ(Publish(publisher.get(), "tarn/dev2/data", "third"), IOT_OK);
    ASSERT_TRUE(YieldUntil(subscriber.get(), [&] { return one_level.messages.size() == 2; }));
    // The message has already reached the remaining handler. These extra passes give a stray
    // second delivery time to show before the count is checked.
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
        // Starts as a failure, so a handler that never ran cannot pass for a successful publish.
        iot_status publish_status = IOT_E_FAIL;
    } log;
    // Takes its text out of the message before publishing, because the publish reads further
    // packets on the same client while this delivery is still under way.
    auto republish = [](tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                        tarn_iot_mqtt_message* message, void* data) {
        Log* state = static_cast<Log*>(data);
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
    // The publishing handler must be first in the table, so that the second one runs for the same
    // message after the publish has used the connection. "echo/+" matches the echo as well, which
    // is why its handler is called twice.
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "echo/in", 7, 1, republish, &log), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "echo/+", 6, 1, record, &log), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client.get(), "echo/out", 8, 1, RecordMessage, &echoes),
              IOT_OK);

    // Published by a separate program, which has finished before the client yields, so the message
    // is first read inside YieldUntil.
    std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                          " -u " + Mosquitto::kUser + " -P " + Mosquitto::kPassword +
                          " -q 1 -t echo/in -m ping";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return !echoes.messages.empty(); }));
    EXPECT_EQ(log.publish_status, IOT_OK);
    // One call from the first handler and two from the second, for echo/in and echo/out.
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return log.calls.size() == 3; }));
    // The echo may arrive while the first handler still waits for its PUBACK and is then
    // delivered inside that wait; either way every handler sees its own message intact.
    EXPECT_EQ(log.calls[0], "first echo/in ping");
    // Only the calls after the first are sorted, since those two may come in either order. Sorted,
    // echo/in stands before echo/out.
    std::sort(log.calls.begin() + 1, log.calls.end());
    EXPECT_EQ(log.calls[1], "second echo/in ping");
    EXPECT_EQ(log.calls[2], "second echo/out re:ping");
    EXPECT_EQ(echoes.messages[0].payload, "re:ping");
    // The nested read must leave the client idle again, and not marked as busy from the inner or
    // the outer call.
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);
}

TEST_F(MqttMosquitto, ReconnectsAndResubscribesAfterTheBrokerRestarts) {
    // Lets the test move the client's clock forward, instead of sleeping through the wait before a
    // reconnect.
    TestClock clock(TestClock::kRunning);
    int reconnected = 0;
    // Set before Connected, which is where the parameters are handed to the client.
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
    // The loss shows up in a yield: the status turns to pending and the disconnect handler has run
    // once by then.
    iot_status status = YieldUntilNotOk(client.get());
    EXPECT_EQ(status, IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(disconnects_, 1);
    ASSERT_TRUE(broker_.Start());  // same port, a fresh broker that knows no subscriptions

    clock.Advance(1000);
    // Ends at the first status other than pending. The limit on passes keeps a client that never
    // reconnects from hanging the test.
    for (int pass = 0; pass < 1000 && status == IOT_ST_RECONNECT_PENDING; ++pass) {
        status = tarn_iot_mqtt_yield_once(client.get());
    }
    EXPECT_EQ(status, IOT_ST_RECONNECTED);
    EXPECT_EQ(reconnected, 1);
    EXPECT_EQ(tarn_iot_mqtt_get_state(client.get()), MQTT_STATE_IDLE);

    // The restarted broker knows no subscriptions, so these messages can reach the two inboxes
    // only if the client has subscribed again to both filters.
    ClientPtr publisher = Connected("late-publisher");
    ASSERT_EQ(Publish(publisher.get(), "a/1", "to first"), IOT_OK);
    ASSERT_EQ(Publish(publisher.get(), "b/2/3", "to second"), IOT_OK);
    ASSERT_TRUE(YieldUntil(
        client.get(), [&] { return first.messages.size() == 1 && second.messages.size() == 1; }));
    EXPECT_EQ(first.messages[0].payload, "to first");
    EXPECT_EQ(second.messages[0].payload, "to second");
    // Still one: nothing was lost after the reconnect, neither by this client nor by the
    // publisher, which shares the counter.
    EXPECT_EQ(disconnects_, 1);
}

// One reading thread waits for data without the owner's lock and takes the lock only to handle
// what came, while four host threads publish at QoS 1 under it, each waiting (with the lock let
// go) for its own PUBACK only. Every publish is acknowledged and every message comes back once.
// scripts/tsan.sh runs this under ThreadSanitizer.
TEST_F(MqttMosquitto, AReadingThreadWaitsWithoutTheLockWhileOthersPublish) {
    // With reconnecting off, a lost connection reaches the reader as an error status and is
    // recorded, instead of being repaired unseen.
    params_.auto_reconnect = 0;
    ClientPtr owned = Connected("threads");
    tarn_iot_mqtt_client* client = owned.get();
    // Guards every use of the client while the threads run, except the wait for data, which the
    // reader makes without it.
    std::mutex owner_lock;
    std::condition_variable settled;
    int delivered = 0;  // the handler runs with owner_lock held
    std::vector<iot_status> reader_errors;
    std::atomic<bool> stop{false};
    // The only thread that reads from the connection. Handlers therefore run here, under the lock,
    // and the publishers learn about their tickets through the condition variable.
    std::thread reader([&] {
        while (!stop.load()) {
            // The wait is bounded, so the loop gets back to its stop flag even when nothing
            // arrives.
            iot_status waited = tarn_iot_mqtt_wait_readable(client, 20);
            std::lock_guard<std::mutex> guard(owner_lock);
            // A wait that ends with nothing to read is normal and goes on to the yield below; any
            // other status ends the reader.
            if (waited != IOT_OK && waited != IOT_ST_NOTHING_TO_READ) {
                reader_errors.push_back(waited);
                return;
            }
            tarn_iot_mqtt_yield_counts counts{};
            iot_status status = tarn_iot_mqtt_yield_ready(client, &counts);
            if (status != IOT_OK) {
                reader_errors.push_back(status);
                return;
            }
            // Wakes all waiters, because they share one condition variable while each looks for
            // its own ticket; waking a single one might pick a thread whose ticket is still open.
            if (counts.settled > 0) {
                settled.notify_all();
            }
        }
    });
    // Starts under the lock, then waits for its own ticket with the lock let go.
    auto await = [&](std::unique_lock<std::mutex>& guard, uint16_t ticket) {
        // The condition is checked before the first sleep and always with the lock held, so a
        // ticket that settled early is not missed and the client is not asked without its lock.
        settled.wait(guard, [&] {
            return tarn_iot_mqtt_ticket_status(client, ticket, nullptr, 0, nullptr) !=
                   IOT_ST_IN_FLIGHT;
        });
        // The outcome is read before the release, since the number no longer stands for this
        // request afterwards.
        iot_status outcome = tarn_iot_mqtt_ticket_status(client, ticket, nullptr, 0, nullptr);
        tarn_iot_mqtt_release_ticket(client, ticket);
        return outcome;
    };

    const std::string filter = "load/#";
    auto count = [](tarn_iot_mqtt_client*, const char*, uint16_t, tarn_iot_mqtt_message*,
                    void* data) { ++*static_cast<int*>(data); };
    {
        // The subscription is acknowledged before any publisher starts; a message sent earlier
        // could be missed and the final count would fall short. The block then lets the lock go
        // for the threads.
        std::unique_lock<std::mutex> guard(owner_lock);
        tarn_iot_mqtt_filter subscription{filter.c_str(), 6, 1, count, &delivered};
        uint16_t ticket = 0;
        ASSERT_EQ(tarn_iot_mqtt_subscribe_start(client, &subscription, 1, &ticket), IOT_OK);
        EXPECT_EQ(await(guard, ticket), IOT_OK);
    }
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    // One element for each thread, which only that thread changes; the test reads them after all
    // have been joined.
    std::vector<int> acknowledged(kThreads, 0);
    std::vector<std::thread> publishers;
    for (int index = 0; index < kThreads; ++index) {
        // The index is captured by value, as the loop variable changes while the threads start.
        // Everything else is shared by reference and outlives them, because they are joined below.
        publishers.emplace_back([&, index] {
            const std::string topic = "load/" + std::to_string(index);
            for (int i = 0; i < kEach; ++i) {
                // The payload and the message stay in scope until await returns, so they last as
                // long as the publish is in flight.
                const std::string payload = std::to_string(i);
                tarn_iot_mqtt_message message{};
                message.qos = 1;
                message.payload = reinterpret_cast<const unsigned char*>(payload.data());
                message.payload_len = static_cast<uint32_t>(payload.size());
                // Taken anew for each message. It is let go inside the wait, which is what allows
                // the reader and the other publishers to go on.
                std::unique_lock<std::mutex> guard(owner_lock);
                uint16_t ticket = 0;
                // The ticket is awaited only if the start succeeded, and the publish counts only
                // if its own acknowledgement came.
                if (tarn_iot_mqtt_publish_start(client, topic.c_str(),
                                                static_cast<uint16_t>(topic.size()), &message,
                                                &ticket) == IOT_OK &&
                    await(guard, ticket) == IOT_OK) {
                    ++acknowledged[index];
                }
            }
        });
    }
    for (std::thread& publisher : publishers) {
        publisher.join();
    }
    {
        std::unique_lock<std::mutex> guard(owner_lock);
        // All publishes are acknowledged by now, but the broker's copies may still be on their
        // way. The condition is checked once more when the time is up, so a delivery that came
        // without a notification still counts. Four threads with 50 messages each make 200.
        settled.wait_for(guard, std::chrono::seconds(5),
                         [&] { return delivered == kThreads * kEach; });
        EXPECT_EQ(delivered, kThreads * kEach);
    }
    // Set after the deliveries are in, because nothing is read from the connection once the reader
    // has ended.
    stop = true;
    reader.join();
    EXPECT_EQ(acknowledged, std::vector<int>(kThreads, kEach));
    // The message after the check is built only when it fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(reader_errors.empty()) << reader_errors.front();
    // The subscription and every publish went through await, which releases its ticket, so none
    // may be left.
    EXPECT_EQ(tarn_iot_mqtt_tickets_held(client), 0u);
}

// A connection opened apart from the client (no client record, so no lock of its owner) is
// adopted by a client whose broker went away; the client renews its subscription on it and is
// served. A refusal of the credentials comes back as the CONNACK's status.
TEST_F(MqttMosquitto, AConnectionOpenedApartIsAdoptedAndServes) {
    // The client must not open a connection by itself, as this test brings it one from outside.
    params_.auto_reconnect = 0;
    ClientPtr client = Connected("moving");
    Inbox inbox;
    const std::string filter = "moved/+";
    tarn_iot_mqtt_filter subscription{filter.c_str(), 7, 1, RecordMessage, &inbox};
    uint16_t ticket = 0;
    ASSERT_EQ(tarn_iot_mqtt_subscribe_start(client.get(), &subscription, 1, &ticket), IOT_OK);
    // No other thread reads here, so the test has to yield itself for the SUBACK to be read and
    // the ticket to settle.
    ASSERT_TRUE(YieldUntil(client.get(), [&] {
        return tarn_iot_mqtt_ticket_status(client.get(), ticket, nullptr, 0, nullptr) == IOT_OK;
    }));
    tarn_iot_mqtt_release_ticket(client.get(), ticket);

    iot_network record{};
    ASSERT_EQ(iot_socket_network_init(&record, "127.0.0.1", broker_.port(), 10), IOT_OK);
    // Tried first on the same record that is used again below: a refused opening leaves the record
    // usable for the next one.
    tarn_iot_mqtt_connect_params wrong = Options("moving", "not-the-password");
    EXPECT_EQ(tarn_iot_mqtt_open_connection(&record, &wrong, 2000, nullptr),
              IOT_E_CONNACK_NOT_AUTHORIZED);
    tarn_iot_mqtt_connect_params right = Options("moving", Mosquitto::kPassword);
    right.clean_session = 0;  // the broker keeps the subscription: the CONNACK says so
    // Neither 0 nor 1, so the check below shows that the call really wrote its answer here.
    uint8_t session_present = 9;
    ASSERT_EQ(tarn_iot_mqtt_open_connection(&record, &right, 2000, &session_present), IOT_OK);
    // The broker reports no kept session, so the filter has to be subscribed again on the new
    // connection before messages can arrive.
    EXPECT_EQ(session_present, 0);
    ASSERT_EQ(tarn_iot_mqtt_adopt_connection(client.get(), &record, &right), IOT_OK);
    // The connection now belongs to the client. The emptied record shows that nothing is left here
    // for the test to destroy.
    EXPECT_EQ(record.context, nullptr);
    // The same filter, handler and inbox as before, now sent over the adopted connection.
    ASSERT_EQ(tarn_iot_mqtt_subscribe_start(client.get(), &subscription, 1, &ticket), IOT_OK);
    ASSERT_TRUE(YieldUntil(client.get(), [&] {
        return tarn_iot_mqtt_ticket_status(client.get(), ticket, nullptr, 0, nullptr) == IOT_OK;
    }));
    tarn_iot_mqtt_release_ticket(client.get(), ticket);

    ClientPtr publisher = Connected("mover");
    ASSERT_EQ(Publish(publisher.get(), "moved/1", "here"), IOT_OK);
    ASSERT_TRUE(YieldUntil(client.get(), [&] { return inbox.messages.size() == 1; }));
    EXPECT_EQ(inbox.messages[0].payload, "here");
    // The old connection was replaced before the client read from it again, so the move is not
    // reported as a loss.
    EXPECT_EQ(disconnects_, 0);
}

// A second connection with the same client id takes the session over: the broker ends the
// first one in order, and its client names that as the cause.
TEST_F(MqttMosquitto, ATakeOverOfTheClientIdIsAConnectionClosedByThePeer) {
    // Without this the first client would go on to reconnect, as in the restart test, and would
    // take the id back from the second.
    params_.auto_reconnect = 0;
    ClientPtr first = Connected("same-id");
    ClientPtr second = Connected("same-id");
    EXPECT_EQ(YieldUntilNotOk(first.get()), IOT_E_NOT_CONNECTED);
    // The status only says that the connection is gone; the cause is kept apart and tells an
    // orderly close by the broker from other losses.
    EXPECT_EQ(tarn_iot_mqtt_loss_cause(first.get()), MQTT_LOSS_CLOSED_BY_PEER);
    // Both clients share this counter, so one means that the first lost its connection and the
    // second did not.
    EXPECT_EQ(disconnects_, 1);
    EXPECT_EQ(tarn_iot_mqtt_yield_once(second.get()), IOT_OK);
}

}  // namespace

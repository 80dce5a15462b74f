// Operations in flight together over the in-memory transport on the test clock: many QoS 1
// publishes acknowledged in another order, a device's seven filters in one SUBSCRIBE with one
// refused, deadlines, a loss that settles everything, renewal without doubled entries, the
// yield that never waits, a connection made apart from the client and adopted, and the cause
// of each kind of loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "iot/mqtt_client.h"
#include "iot/mqtt_client_internal.h"
#include "mqtt_memory_support.h"
#include "support/memory_network.h"
#include "support/test_clock.h"

namespace {

using iot_memory::Bytes;
using iot_memory::MemoryNetwork;
using mqtt_memory::Ack;
using mqtt_memory::Answers;
using mqtt_memory::ClientOver;
using mqtt_memory::Concat;
using mqtt_memory::Delivery;
using mqtt_memory::Publish;
using mqtt_memory::Record;
using mqtt_memory::String;
using mqtt_memory::Suback;

const char* const kKinds[] = {"online", "offline", "status", "data", "raw", "warning", "error"};

// The seven topics of device D1, as an owner keeps them alive while they are subscribed.
std::vector<std::string> DeviceTopics(const char* device = "D1") {
    std::vector<std::string> topics;
    for (const char* kind : kKinds) {
        topics.push_back(std::string("/d2s/o/t/") + device + "/" + kind);
    }
    return topics;
}

// A filter on topic (which must outlive its use) at QoS 1 into deliveries.
tarn_iot_mqtt_filter Filter(const std::string& topic, std::vector<Delivery>* deliveries) {
    return tarn_iot_mqtt_filter{topic.c_str(), static_cast<uint16_t>(topic.size()), 1, Record,
                                deliveries};
}

std::vector<tarn_iot_mqtt_filter> FiltersOf(const std::vector<std::string>& topics,
                                            std::vector<Delivery>* deliveries) {
    std::vector<tarn_iot_mqtt_filter> filters;
    for (const std::string& topic : topics) {
        filters.push_back(Filter(topic, deliveries));
    }
    return filters;
}

size_t EntriesHeld(const tarn_iot_mqtt_client* client) {
    return TARN_IOT_MQTT_MAX_SUBSCRIPTIONS - mqtt_free_subscriptions(client);
}

iot_status Status(const tarn_iot_mqtt_client* client, uint16_t ticket) {
    return tarn_iot_mqtt_ticket_status(client, ticket, nullptr, 0, nullptr);
}

// A client connected over a memory peer on a frozen test clock, with the loss handler counting.
class InFlight : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(over_.status, IOT_OK);
        client_->disconnect_handler = [](tarn_iot_mqtt_client* client, void* data) {
            InFlight* test = static_cast<InFlight*>(data);
            ++test->disconnects_;
            test->awaited_at_loss_ = tarn_iot_mqtt_in_flight_count(client);
        };
        client_->disconnect_handler_data = this;
        peer_.Queue(Bytes{0x20, 0x02, 0x00, 0x00});
        ASSERT_EQ(tarn_iot_mqtt_connect(client_, nullptr), IOT_OK);
        peer_.ClearWritten();
    }

    iot_status YieldReady(tarn_iot_mqtt_yield_counts* counts = nullptr) {
        tarn_iot_mqtt_yield_counts ignored{};
        return tarn_iot_mqtt_yield_ready(client_, counts != nullptr ? counts : &ignored);
    }

    uint16_t StartPublish(const char* payload, uint32_t qos = 1) {
        tarn_iot_mqtt_message message{};
        message.qos = qos;
        message.payload = reinterpret_cast<const unsigned char*>(payload);
        message.payload_len = static_cast<uint32_t>(std::strlen(payload));
        uint16_t ticket = 0xFFFF;
        EXPECT_EQ(tarn_iot_mqtt_publish_start(client_, "/s2d/x", 6, &message, &ticket), IOT_OK);
        EXPECT_EQ(message.packet_id, qos == 1 ? ticket : 0);
        return ticket;
    }

    uint16_t StartSubscribe(const std::vector<tarn_iot_mqtt_filter>& filters) {
        uint16_t ticket = 0;
        EXPECT_EQ(tarn_iot_mqtt_subscribe_start(client_, filters.data(), filters.size(), &ticket),
                  IOT_OK);
        return ticket;
    }

    TestClock clock_;
    MemoryNetwork peer_;
    ClientOver over_{&peer_};
    tarn_iot_mqtt_client* client_ = over_.client.get();
    std::vector<Delivery> deliveries_;
    int disconnects_ = 0;
    uint32_t awaited_at_loss_ = 99;
};

// Twenty QoS 1 publishes go out before any PUBACK, and the PUBACKs settle them in whatever order
// they come; one that carries the identifier with another packet type, a repeated one and one
// for nothing settle nothing. A released ticket is gone, and its late PUBACK is ignored.
TEST_F(InFlight, ManyPublishesInFlightSettleInTheOrderTheirAcknowledgementsCome) {
    std::vector<uint16_t> tickets;
    for (int i = 0; i < 20; ++i) {
        tickets.push_back(StartPublish(("p" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(tickets.front(), 2);
    EXPECT_EQ(tarn_iot_mqtt_in_flight_count(client_), 20u);
    EXPECT_EQ(tarn_iot_mqtt_tickets_held(client_), 20u);
    const Bytes first = Publish("/s2d/x", "p0", 1, 2);
    ASSERT_GE(peer_.written().size(), first.size());
    EXPECT_EQ(Bytes(peer_.written().begin(), peer_.written().begin() + first.size()), first);
    EXPECT_EQ(StartPublish("q0", 0), 0) << "QoS 0 has no ticket";
    EXPECT_EQ(tarn_iot_mqtt_tickets_held(client_), 20u);

    peer_.Queue(Ack(0xB0, tickets[7]));  // an UNSUBACK: not the PUBACK publish 7 awaits
    for (size_t i = tickets.size(); i-- > 0;) {
        if (i != 7) {
            peer_.Queue(Ack(0x40, tickets[i]));
        }
    }
    peer_.Queue(Ack(0x40, tickets[3]));
    peer_.Queue(Ack(0x40, 0x7777));
    tarn_iot_mqtt_yield_counts counts{};
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.packets_read, 22u);
    EXPECT_EQ(counts.settled, 19u);
    for (size_t i = 0; i < tickets.size(); ++i) {
        EXPECT_EQ(Status(client_, tickets[i]), i == 7 ? IOT_ST_IN_FLIGHT : IOT_OK) << i;
    }
    EXPECT_EQ(tarn_iot_mqtt_in_flight_count(client_), 1u);
    EXPECT_EQ(tarn_iot_mqtt_settled_total(client_), 19u);

    EXPECT_EQ(tarn_iot_mqtt_release_ticket(client_, tickets[7]), IOT_OK);
    EXPECT_EQ(Status(client_, tickets[7]), IOT_E_NO_TICKET);
    EXPECT_EQ(tarn_iot_mqtt_release_ticket(client_, tickets[7]), IOT_E_NO_TICKET);
    EXPECT_EQ(tarn_iot_mqtt_in_flight_count(client_), 0u);
    peer_.Queue(Ack(0x40, tickets[7]));
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.packets_read, 1u);
    EXPECT_EQ(counts.settled, 0u);
    for (uint16_t ticket : tickets) {
        tarn_iot_mqtt_release_ticket(client_, ticket);
    }
    EXPECT_EQ(tarn_iot_mqtt_tickets_held(client_), 0u);
}

// The table holds 256 operations; the next start sends nothing. Identifiers still held are
// passed over when the count comes round to them.
TEST_F(InFlight, AFullTableSendsNothingAndHeldIdentifiersArePassedOver) {
    std::vector<uint16_t> tickets;
    for (size_t i = 0; i < TARN_IOT_MQTT_MAX_IN_FLIGHT; ++i) {
        tickets.push_back(StartPublish("x"));
    }
    size_t written = peer_.written().size();
    tarn_iot_mqtt_message message{};
    message.qos = 1;
    message.payload = reinterpret_cast<const unsigned char*>("x");
    message.payload_len = 1;
    uint16_t ticket = 0;
    EXPECT_EQ(tarn_iot_mqtt_publish_start(client_, "/s2d/x", 6, &message, &ticket),
              IOT_E_IN_FLIGHT_FULL);
    std::vector<std::string> topics = DeviceTopics();
    std::vector<tarn_iot_mqtt_filter> filters = FiltersOf(topics, &deliveries_);
    EXPECT_EQ(tarn_iot_mqtt_subscribe_start(client_, filters.data(), filters.size(), &ticket),
              IOT_E_IN_FLIGHT_FULL);
    EXPECT_EQ(EntriesHeld(client_), 0u);
    EXPECT_EQ(peer_.written().size(), written);

    // Ticket 12 is released; 11 is still held: counting on from 10 gives 12 again.
    ASSERT_EQ(tickets[10], 12);
    ASSERT_EQ(tarn_iot_mqtt_release_ticket(client_, 12), IOT_OK);
    client_->last_packet_id = 10;
    EXPECT_EQ(StartPublish("again"), 12);
}

// A device's seven filters go out in one SUBSCRIBE, each entry in place before it, so that a
// retained message ahead of the SUBACK is delivered. The SUBACK refuses one: the ticket tells
// which, its entry is taken back and nothing on that topic is delivered; the others stay.
TEST_F(InFlight, SevenFiltersInOneSubscribeWithOneRefused) {
    std::vector<std::string> topics = DeviceTopics();
    std::vector<tarn_iot_mqtt_filter> filters = FiltersOf(topics, &deliveries_);
    filters[2].qos = 0;
    uint16_t ticket = StartSubscribe(filters);
    ASSERT_EQ(ticket, 2);
    Bytes expected{0x82, 0x91, 0x01, 0x00, 0x02};  // remaining length 145
    for (size_t i = 0; i < topics.size(); ++i) {
        Bytes text = String(topics[i]);
        expected.insert(expected.end(), text.begin(), text.end());
        expected.push_back(i == 2 ? 0x00 : 0x01);
    }
    EXPECT_EQ(peer_.written(), expected);
    EXPECT_EQ(EntriesHeld(client_), 7u);
    peer_.ClearWritten();

    Bytes retained = Publish(topics[4].c_str(), "kept", 1, 0x7001);
    retained[0] |= 0x01;
    peer_.Queue(Concat({retained, Suback(2, {0x01, 0x01, 0x00, 0x80, 0x01, 0x01, 0x01})}));
    tarn_iot_mqtt_yield_counts counts{};
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.settled, 1u);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].payload, "kept");
    EXPECT_EQ(peer_.written(), Ack(0x40, 0x7001));

    uint8_t codes[8] = {};
    size_t code_count = 0;
    EXPECT_EQ(tarn_iot_mqtt_ticket_status(client_, ticket, codes, sizeof codes, &code_count),
              IOT_E_FAIL);
    EXPECT_EQ(code_count, 7u);
    EXPECT_EQ(Bytes(codes, codes + 7), (Bytes{0x01, 0x01, 0x00, 0x80, 0x01, 0x01, 0x01}));
    EXPECT_EQ(EntriesHeld(client_), 6u);
    EXPECT_EQ(tarn_iot_mqtt_release_ticket(client_, ticket), IOT_OK);

    deliveries_.clear();
    peer_.Queue(Concat({Publish(topics[3].c_str(), "refused", 0, 0),
                        Publish(topics[6].c_str(), "granted", 0, 0)}));
    EXPECT_EQ(YieldReady(), IOT_OK);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].payload, "granted");
}

// After a reconnection the owner subscribes the same filters with the same handler and data:
// the entries are renewed, not doubled, and each message is delivered once. A SUBACK that
// leaves a filter out counts it as refused.
TEST_F(InFlight, RenewalKeepsEachEntryOnce) {
    Answers answers;
    answers.Attach(&peer_);
    std::vector<std::string> topics = DeviceTopics();
    std::vector<tarn_iot_mqtt_filter> filters = FiltersOf(topics, &deliveries_);
    uint16_t ticket = StartSubscribe(filters);
    EXPECT_EQ(YieldReady(), IOT_OK);
    EXPECT_EQ(Status(client_, ticket), IOT_OK);
    tarn_iot_mqtt_release_ticket(client_, ticket);
    Bytes first_subscribe = peer_.written();

    peer_.QueueClose();
    EXPECT_EQ(tarn_iot_mqtt_set_auto_reconnect(client_, false), IOT_OK);
    EXPECT_EQ(YieldReady(), IOT_E_NOT_CONNECTED);
    peer_.Queue(Bytes{0x20, 0x02, 0x00, 0x00});
    ASSERT_EQ(tarn_iot_mqtt_connect(client_, nullptr), IOT_OK);
    EXPECT_EQ(EntriesHeld(client_), 7u) << "the table survives the loss";
    peer_.ClearWritten();

    ticket = StartSubscribe(filters);
    EXPECT_EQ(EntriesHeld(client_), 7u);
    // The same packet but for its identifier.
    ASSERT_EQ(peer_.written().size(), first_subscribe.size());
    EXPECT_EQ(Bytes(peer_.written().begin() + 5, peer_.written().end()),
              Bytes(first_subscribe.begin() + 5, first_subscribe.end()));
    EXPECT_EQ(YieldReady(), IOT_OK);
    EXPECT_EQ(Status(client_, ticket), IOT_OK);
    tarn_iot_mqtt_release_ticket(client_, ticket);
    peer_.Queue(Publish(topics[4].c_str(), "once", 0, 0));
    EXPECT_EQ(YieldReady(), IOT_OK);
    ASSERT_EQ(deliveries_.size(), 1u);

    // The same filter twice in one call, and another handler data for one of them: two entries.
    std::vector<Delivery> other;
    std::vector<tarn_iot_mqtt_filter> twice{filters[0], filters[0], filters[0]};
    twice[2].handler_data = &other;
    answers.answer_subscribes = false;
    ticket = StartSubscribe(twice);
    EXPECT_EQ(EntriesHeld(client_), 8u);
    peer_.Queue(Suback(ticket, {0x01, 0x01}));  // the third filter left out
    EXPECT_EQ(YieldReady(), IOT_OK);
    uint8_t codes[3] = {};
    size_t code_count = 0;
    EXPECT_EQ(tarn_iot_mqtt_ticket_status(client_, ticket, codes, 3, &code_count), IOT_E_FAIL);
    EXPECT_EQ(Bytes(codes, codes + 3), (Bytes{0x01, 0x01, 0x80}));
    EXPECT_EQ(EntriesHeld(client_), 7u);
}

// Every new entry must fit, or nothing is added and nothing sent; a renewed entry needs no room.
TEST_F(InFlight, SubscriptionsThatDoNotAllFitAddNothing) {
    Answers answers;
    answers.Attach(&peer_);
    std::vector<std::string> topics;
    for (size_t i = 0; i < TARN_IOT_MQTT_MAX_SUBSCRIPTIONS - 2; ++i) {
        topics.push_back("/d2s/o/t/F" + std::to_string(i) + "/raw");
    }
    std::vector<tarn_iot_mqtt_filter> filters = FiltersOf(topics, &deliveries_);
    for (size_t at = 0; at < filters.size(); at += TARN_IOT_MQTT_MAX_FILTERS) {
        size_t count = std::min(TARN_IOT_MQTT_MAX_FILTERS, filters.size() - at);
        uint16_t ticket = 0;
        ASSERT_EQ(tarn_iot_mqtt_subscribe_start(client_, filters.data() + at, count, &ticket),
                  IOT_OK);
        ASSERT_EQ(YieldReady(), IOT_OK);
        tarn_iot_mqtt_release_ticket(client_, ticket);
    }
    ASSERT_EQ(EntriesHeld(client_), TARN_IOT_MQTT_MAX_SUBSCRIPTIONS - 2);
    peer_.ClearWritten();

    std::vector<std::string> more = DeviceTopics("D2");
    std::vector<tarn_iot_mqtt_filter> three{Filter(more[0], &deliveries_),
                                            Filter(more[1], &deliveries_),
                                            Filter(more[2], &deliveries_)};
    uint16_t ticket = 0;
    EXPECT_EQ(tarn_iot_mqtt_subscribe_start(client_, three.data(), 3, &ticket),
              IOT_E_SUBSCRIPTIONS_FULL);
    EXPECT_TRUE(peer_.written().empty());
    EXPECT_EQ(EntriesHeld(client_), TARN_IOT_MQTT_MAX_SUBSCRIPTIONS - 2);
    three[2] = filters[5];  // held already
    EXPECT_EQ(tarn_iot_mqtt_subscribe_start(client_, three.data(), 3, &ticket), IOT_OK);
    EXPECT_EQ(EntriesHeld(client_), TARN_IOT_MQTT_MAX_SUBSCRIPTIONS);
    EXPECT_EQ(tarn_iot_mqtt_subscribe_start(client_, filters.data(), 33, &ticket), IOT_E_FAIL);
    EXPECT_EQ(tarn_iot_mqtt_subscribe_start(client_, filters.data(), 0, &ticket), IOT_E_NULL_ARG);
}

// Unsubscribing takes the entries out at once: a message on them that comes before the UNSUBACK
// is acknowledged and not delivered, and the owner may free the texts on return.
TEST_F(InFlight, UnsubscribeDropsTheEntriesAtOnce) {
    Answers answers;
    answers.Attach(&peer_);
    std::vector<std::string> topics = DeviceTopics();
    std::vector<tarn_iot_mqtt_filter> filters{Filter(topics[4], &deliveries_),
                                              Filter(topics[5], &deliveries_)};
    uint16_t ticket = StartSubscribe(filters);
    EXPECT_EQ(YieldReady(), IOT_OK);
    tarn_iot_mqtt_release_ticket(client_, ticket);
    peer_.ClearWritten();

    peer_.on_write = nullptr;  // the UNSUBACK comes behind a PUBLISH on the filter
    {
        std::vector<std::string> copies = {topics[4], topics[5]};
        std::vector<tarn_iot_mqtt_filter> texts = FiltersOf(copies, nullptr);
        ASSERT_EQ(tarn_iot_mqtt_unsubscribe_start(client_, texts.data(), 2, &ticket), IOT_OK);
    }  // the texts are gone
    EXPECT_EQ(EntriesHeld(client_), 0u);
    EXPECT_EQ(peer_.written(),
              Concat({Bytes{0xA2, 0x28, 0x00, 0x03}, String(topics[4]), String(topics[5])}));
    peer_.ClearWritten();
    peer_.Queue(Concat({Publish(topics[4].c_str(), "late", 1, 0x10), Ack(0xB0, ticket)}));
    EXPECT_EQ(YieldReady(), IOT_OK);
    EXPECT_TRUE(deliveries_.empty());
    EXPECT_EQ(peer_.written(), Ack(0x40, 0x10));
    EXPECT_EQ(Status(client_, ticket), IOT_OK);
    tarn_iot_mqtt_release_ticket(client_, ticket);

    // Down: the entries still go, nothing is sent.
    ticket = StartSubscribe(filters);
    tarn_iot_mqtt_set_auto_reconnect(client_, false);
    peer_.QueueClose();
    EXPECT_EQ(YieldReady(), IOT_E_NOT_CONNECTED);
    peer_.ClearWritten();
    EXPECT_EQ(tarn_iot_mqtt_unsubscribe_start(client_, filters.data(), 2, &ticket),
              IOT_E_NOT_CONNECTED);
    EXPECT_EQ(EntriesHeld(client_), 0u);
    EXPECT_TRUE(peer_.written().empty());
}

// Each operation has command_timeout_ms from its start: a yield after that settles it as "sent,
// not confirmed". A SUBSCRIBE that timed out takes back the entries it added, not those it
// renewed; its late SUBACK changes nothing.
TEST_F(InFlight, DeadlinesPassOnTheTestClock) {
    std::vector<std::string> topics = DeviceTopics();
    std::vector<tarn_iot_mqtt_filter> held{Filter(topics[0], &deliveries_)};
    peer_.Queue(Suback(2, {0x01}));
    uint16_t ticket = StartSubscribe(held);
    EXPECT_EQ(YieldReady(), IOT_OK);
    tarn_iot_mqtt_release_ticket(client_, ticket);

    uint16_t publish = StartPublish("x");
    clock_.Advance(5000);
    std::vector<tarn_iot_mqtt_filter> two{Filter(topics[0], &deliveries_),
                                          Filter(topics[1], &deliveries_)};
    uint16_t subscribe = StartSubscribe(two);
    EXPECT_EQ(EntriesHeld(client_), 2u);
    tarn_iot_mqtt_yield_counts counts{};
    clock_.Advance(client_->command_timeout_ms - 5001);
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.settled, 0u);
    clock_.Advance(1);
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.settled, 1u);
    EXPECT_EQ(Status(client_, publish), IOT_E_WAIT_TIMEOUT);
    EXPECT_EQ(Status(client_, subscribe), IOT_ST_IN_FLIGHT);
    clock_.Advance(5000);
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.settled, 1u);
    EXPECT_EQ(Status(client_, subscribe), IOT_E_WAIT_TIMEOUT);
    EXPECT_EQ(EntriesHeld(client_), 1u) << "the renewed entry stays";
    peer_.Queue(Suback(subscribe, {0x80, 0x80}));
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.settled, 0u);
    EXPECT_EQ(EntriesHeld(client_), 1u);
    EXPECT_EQ(disconnects_, 0);
}

// A loss settles every operation in flight as "not connected" before the disconnect handler
// runs; the subscription table stays, and nothing more is sent until a new connection.
TEST_F(InFlight, ALossSettlesEveryOperationAsNotConnected) {
    std::vector<uint16_t> tickets{StartPublish("a"), StartPublish("b"), StartPublish("c")};
    std::vector<std::string> topics = DeviceTopics();
    std::vector<tarn_iot_mqtt_filter> filters = FiltersOf(topics, &deliveries_);
    tickets.push_back(StartSubscribe(filters));
    peer_.Queue(Ack(0x40, tickets[1]));
    peer_.QueueClose();
    tarn_iot_mqtt_yield_counts counts{};
    EXPECT_EQ(YieldReady(&counts), IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(counts.settled, 4u);
    EXPECT_EQ(disconnects_, 1);
    EXPECT_EQ(awaited_at_loss_, 0u);
    EXPECT_EQ(Status(client_, tickets[0]), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(Status(client_, tickets[1]), IOT_OK);
    EXPECT_EQ(Status(client_, tickets[2]), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(Status(client_, tickets[3]), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(EntriesHeld(client_), 7u);
    EXPECT_EQ(tarn_iot_mqtt_loss_cause(client_), MQTT_LOSS_CLOSED_BY_PEER);

    peer_.ClearWritten();
    tarn_iot_mqtt_message message{};
    message.payload = reinterpret_cast<const unsigned char*>("x");
    uint16_t ticket = 0;
    EXPECT_EQ(tarn_iot_mqtt_publish_start(client_, "t", 1, &message, &ticket), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(tarn_iot_mqtt_subscribe_start(client_, filters.data(), 7, &ticket),
              IOT_E_NOT_CONNECTED);
    EXPECT_TRUE(peer_.written().empty());
}

// A start whose write cuts its packet cuts the connection: later starts send nothing and the
// next yield handles the loss, as a write failure.
TEST_F(InFlight, AStartThatCutsItsPacketLosesTheConnection) {
    uint16_t sent = StartPublish("whole");
    peer_.fail_writes_after = peer_.written().size() + 3;
    tarn_iot_mqtt_message message{};
    message.qos = 1;
    message.payload = reinterpret_cast<const unsigned char*>("cut");
    message.payload_len = 3;
    uint16_t ticket = 0;
    EXPECT_EQ(tarn_iot_mqtt_publish_start(client_, "/s2d/x", 6, &message, &ticket), IOT_E_WRITE);
    EXPECT_EQ(ticket, 0);
    EXPECT_EQ(tarn_iot_mqtt_tickets_held(client_), 1u);
    EXPECT_EQ(tarn_iot_mqtt_publish_start(client_, "/s2d/x", 6, &message, &ticket),
              IOT_E_NOT_CONNECTED);
    EXPECT_EQ(YieldReady(), IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(Status(client_, sent), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(tarn_iot_mqtt_loss_cause(client_), MQTT_LOSS_WRITE_FAILED);
}

// A packet whose pieces come between yields that never wait: each yield takes what is there and
// returns, the packet stays started meanwhile (its header split too), starts go out in between,
// and it is handled once, when its last piece came. One too long for the read buffer is read
// away the same way, and the packet behind it read.
TEST_F(InFlight, APacketInPiecesIsReadOnAcrossYieldsThatNeverWait) {
    const std::string everything = "/d2s/#";
    peer_.Queue(Suback(2, {0x01}));
    uint16_t ticket = StartSubscribe({Filter(everything, &deliveries_)});
    EXPECT_EQ(YieldReady(), IOT_OK);
    tarn_iot_mqtt_release_ticket(client_, ticket);

    const Bytes publish = Publish("/d2s/a", Bytes(300, 'x'), 1, 0x21);  // remaining length: 2 bytes
    size_t cuts[] = {1, 2, 3, 120, publish.size()};
    size_t at = 0;
    tarn_iot_mqtt_yield_counts counts{};
    for (size_t cut : cuts) {
        peer_.Queue(Bytes(publish.begin() + static_cast<long>(at),
                          publish.begin() + static_cast<long>(cut)));
        at = cut;
        peer_.ClearWritten();
        EXPECT_EQ(YieldReady(&counts), IOT_OK);
        if (cut < publish.size()) {
            EXPECT_EQ(counts.packets_read, 0u) << cut;
            EXPECT_TRUE(deliveries_.empty());
            EXPECT_EQ(client_->partial_phase, cut == 1   ? MQTT_PARTIAL_LENGTH
                                              : cut == 2 ? MQTT_PARTIAL_LENGTH
                                                         : MQTT_PARTIAL_BODY);
            EXPECT_EQ(tarn_iot_mqtt_wait_readable(client_, 0), IOT_E_NOT_CONNECTED)
                << "nothing held: the reading thread may wait for the socket";
            StartPublish("between", 0);
        }
    }
    EXPECT_EQ(counts.packets_read, 1u);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].payload, std::string(300, 'x'));
    EXPECT_EQ(peer_.written(), Ack(0x40, 0x21));

    Bytes oversized{0x30, 0xC0, 0xCF, 0x24};  // remaining length 600,000
    oversized.resize(4 + 600000, 'z');
    peer_.Queue(Bytes(oversized.begin(), oversized.begin() + 200000));
    EXPECT_EQ(YieldReady(), IOT_OK);
    EXPECT_EQ(client_->partial_phase, MQTT_PARTIAL_DRAIN);
    peer_.Queue(Concat(
        {Bytes(oversized.begin() + 200000, oversized.end()), Publish("/d2s/b", "behind", 0, 0)}));
    EXPECT_EQ(YieldReady(), IOT_E_RX_LENGTH);
    EXPECT_EQ(YieldReady(), IOT_OK);
    ASSERT_EQ(deliveries_.size(), 2u);
    EXPECT_EQ(deliveries_[1].payload, "behind");
    EXPECT_EQ(disconnects_, 0);
}

// A started packet whose rest stalls past packet_timeout_ms from its first byte is a lost
// connection at the next yield; a blocking operation that reads meanwhile waits for its rest.
TEST_F(InFlight, AStartedPacketStallsOrIsFinishedByABlockingOperation) {
    const std::string everything = "/d2s/#";
    peer_.Queue(Suback(2, {0x01}));
    uint16_t ticket = StartSubscribe({Filter(everything, &deliveries_)});
    EXPECT_EQ(YieldReady(), IOT_OK);
    tarn_iot_mqtt_release_ticket(client_, ticket);

    const Bytes first = Publish("/d2s/a", "first", 0, 0);
    peer_.Queue(Bytes(first.begin(), first.begin() + 5));
    EXPECT_EQ(YieldReady(), IOT_OK);
    peer_.Queue(Concat({Bytes(first.begin() + 5, first.end()), Ack(0x40, 3)}));
    tarn_iot_mqtt_message message{};
    message.qos = 1;
    message.payload = reinterpret_cast<const unsigned char*>("q");
    message.payload_len = 1;
    EXPECT_EQ(tarn_iot_mqtt_publish(client_, "/s2d/x", 6, &message), IOT_OK);
    EXPECT_EQ(message.packet_id, 3);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].payload, "first");

    const Bytes second = Publish("/d2s/a", "second", 0, 0);
    peer_.Queue(Bytes(second.begin(), second.begin() + 5));
    EXPECT_EQ(YieldReady(), IOT_OK);
    clock_.Advance(client_->packet_timeout_ms - 1);
    EXPECT_EQ(YieldReady(), IOT_OK);
    clock_.Advance(1);
    EXPECT_EQ(YieldReady(), IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(tarn_iot_mqtt_loss_cause(client_), MQTT_LOSS_PACKET_BROKE_OFF);
    EXPECT_EQ(disconnects_, 1);
    EXPECT_EQ(deliveries_.size(), 1u);
}

// A message that comes ahead of the CONNACK is delivered, and its handler may start a publish;
// when that connect then fails, the publish is settled as "not connected" like any other.
TEST(MqttInFlightConnect, AStartInAHandlerBeforeAFailedConnackIsSettled) {
    TestClock clock;
    MemoryNetwork peer;
    ClientOver over(&peer);
    tarn_iot_mqtt_client* client = over.client.get();
    std::vector<uint16_t> tickets;
    auto start = [](tarn_iot_mqtt_client* client, const char*, uint16_t, tarn_iot_mqtt_message*,
                    void* data) {
        tarn_iot_mqtt_message message{};
        message.qos = 1;
        message.payload = reinterpret_cast<const unsigned char*>("x");
        message.payload_len = 1;
        uint16_t ticket = 0;
        if (tarn_iot_mqtt_publish_start(client, "/s2d/x", 6, &message, &ticket) == IOT_OK) {
            static_cast<std::vector<uint16_t>*>(data)->push_back(ticket);
        }
    };
    peer.Queue(Bytes{0x20, 0x02, 0x00, 0x00});
    ASSERT_EQ(tarn_iot_mqtt_connect(client, nullptr), IOT_OK);
    peer.Queue(Suback(2, {0x01}));
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client, "/d2s/#", 6, 1, start, &tickets), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_disconnect(client), IOT_OK);

    peer.QueueClose();  // the end of the last connection: the next one starts behind it
    peer.Queue(Publish("/d2s/early", "before the CONNACK", 0, 0));
    peer.QueueReset();
    EXPECT_EQ(tarn_iot_mqtt_connect(client, nullptr), IOT_E_READ);
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(Status(client, tickets[0]), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(tarn_iot_mqtt_in_flight_count(client), 0u);
}

// Why each kind of loss happened, as the owner reads it afterwards; a new connection clears it.
TEST(MqttLossCause, EachLossIsNamed) {
    struct Case {
        const char* name;
        std::function<void(MemoryNetwork&, tarn_iot_mqtt_client*)> cause;
        uint32_t expected;
        iot_status status;
        bool closes;  // the script ends the connection with a close (or a reset)
    };
    const Bytes publish = Publish("/d2s/o/t/D1/raw", "payload", 1, 9);
    const Case cases[] = {
        {"the broker closes", [](MemoryNetwork& peer, tarn_iot_mqtt_client*) { peer.QueueClose(); },
         MQTT_LOSS_CLOSED_BY_PEER, IOT_E_READ, true},
        {"the connection is reset",
         [](MemoryNetwork& peer, tarn_iot_mqtt_client*) { peer.QueueReset(); },
         MQTT_LOSS_READ_FAILED, IOT_E_READ, true},
        {"the broker closes inside a packet",
         [&](MemoryNetwork& peer, tarn_iot_mqtt_client*) {
             peer.Queue(Bytes(publish.begin(), publish.begin() + 6));
             peer.QueueClose();
         },
         MQTT_LOSS_CLOSED_BY_PEER, IOT_E_READ, true},
        {"a packet stalls",
         [&](MemoryNetwork& peer, tarn_iot_mqtt_client*) {
             peer.Queue(Bytes(publish.begin(), publish.begin() + 6));
             peer.on_silence = [](MemoryNetwork&) { TestClock::Advance(2001); };
         },
         MQTT_LOSS_PACKET_BROKE_OFF, IOT_E_READ_TIMEOUT, false},
        {"a malformed remaining length",
         [](MemoryNetwork& peer, tarn_iot_mqtt_client*) {
             peer.Queue(Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF});
         },
         MQTT_LOSS_PROTOCOL, IOT_E_REMAINING_LENGTH, false},
        {"no PINGRESP",
         [](MemoryNetwork&, tarn_iot_mqtt_client* client) {
             TestClock::Advance(60000);
             tarn_iot_mqtt_yield_ready(client, nullptr);
             TestClock::Advance(60000);
         },
         MQTT_LOSS_PING_UNANSWERED, IOT_E_WAIT_TIMEOUT, false},
        {"a PUBACK cut going out",
         [&](MemoryNetwork& peer, tarn_iot_mqtt_client*) {
             peer.fail_writes_after = peer.written().size() + 1;
             peer.Queue(publish);
         },
         MQTT_LOSS_WRITE_FAILED, IOT_E_WRITE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        MemoryNetwork peer;
        tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
        params.auto_reconnect = 0;
        ClientOver over(&peer, params);
        tarn_iot_mqtt_client* client = over.client.get();
        peer.Queue(Bytes{0x20, 0x02, 0x00, 0x00});
        ASSERT_EQ(tarn_iot_mqtt_connect(client, nullptr), IOT_OK);
        std::vector<Delivery> deliveries;
        peer.Queue(Suback(2, {0x01}));
        ASSERT_EQ(tarn_iot_mqtt_subscribe(client, "/d2s/#", 6, 1, Record, &deliveries), IOT_OK);
        EXPECT_EQ(tarn_iot_mqtt_loss_cause(client), MQTT_LOSS_NONE);

        c.cause(peer, client);
        iot_status status = IOT_OK;
        for (int yields = 0; yields < 5 && status == IOT_OK; ++yields) {
            status = tarn_iot_mqtt_yield_ready(client, nullptr);
        }
        EXPECT_EQ(status, IOT_E_NOT_CONNECTED);
        EXPECT_EQ(tarn_iot_mqtt_loss_cause(client), c.expected)
            << tarn_iot_mqtt_loss_name(tarn_iot_mqtt_loss_cause(client));
        EXPECT_EQ(client->loss_status, c.status);

        peer.fail_writes_after = SIZE_MAX;
        peer.on_silence = nullptr;
        if (!c.closes) {
            peer.QueueClose();  // what is left of this connection goes at the next connect
        }
        peer.Queue(Bytes{0x20, 0x02, 0x00, 0x00});
        ASSERT_EQ(tarn_iot_mqtt_connect(client, nullptr), IOT_OK);
        EXPECT_EQ(tarn_iot_mqtt_loss_cause(client), MQTT_LOSS_NONE);
    }
    EXPECT_STREQ(tarn_iot_mqtt_loss_name(MQTT_LOSS_CLOSED_BY_PEER), "closed by the peer");
    EXPECT_STREQ(tarn_iot_mqtt_loss_name(99), "unknown");
}

// ---- a connection made apart, and adopted --------------------------------------------------

tarn_iot_mqtt_connect_params Options() {
    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    options.client_id = "c1";
    options.client_id_len = 2;
    options.keep_alive_s = 30;
    return options;
}

// A new broker's connection is opened with no client involved: CONNECT goes out, the CONNACK is
// read and nothing behind it. Adopting it closes the old connection (DISCONNECT, destroyed),
// settles what was in flight on it, keeps the table, and the message the new broker sent
// right behind its CONNACK is read from the adopted transport.
TEST_F(InFlight, AConnectionOpenedApartIsAdopted) {
    std::vector<std::string> topics = DeviceTopics();
    std::vector<tarn_iot_mqtt_filter> filters = FiltersOf(topics, &deliveries_);
    peer_.Queue(Suback(2, Bytes(7, 0x01)));
    uint16_t ticket = StartSubscribe(filters);
    EXPECT_EQ(YieldReady(), IOT_OK);
    tarn_iot_mqtt_release_ticket(client_, ticket);
    uint16_t publish = StartPublish("in flight");
    peer_.ClearWritten();

    MemoryNetwork other;
    iot_network record{};
    other.Init(&record, "other.invalid", 2883);
    other.Queue(
        Concat({Bytes{0x20, 0x02, 0x01, 0x00}, Publish(topics[4].c_str(), "behind", 0, 0)}));
    const tarn_iot_mqtt_connect_params options = Options();
    uint8_t session_present = 0;
    ASSERT_EQ(tarn_iot_mqtt_open_connection(&record, &options, 1000, &session_present), IOT_OK);
    EXPECT_EQ(session_present, 1);
    EXPECT_EQ(other.written(), (Bytes{0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00,
                                      0x1E, 0x00, 0x02, 'c', '1'}));
    EXPECT_EQ(other.read_on_connection(), (Bytes{0x20, 0x02, 0x01, 0x00}));
    EXPECT_EQ(tarn_iot_mqtt_get_state(client_), MQTT_STATE_IDLE) << "the client was not touched";

    ASSERT_EQ(tarn_iot_mqtt_adopt_connection(client_, &record, &options), IOT_OK);
    EXPECT_EQ(record.context, nullptr);
    EXPECT_EQ(peer_.written(), (Bytes{0xE0, 0x00}));
    EXPECT_TRUE(peer_.destroyed());
    EXPECT_STREQ(client_->network.host, "other.invalid");
    EXPECT_EQ(client_->keep_alive_s, 30);
    EXPECT_EQ(Status(client_, publish), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(EntriesHeld(client_), 7u);
    EXPECT_EQ(disconnects_, 0);

    EXPECT_EQ(YieldReady(), IOT_OK);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].payload, "behind");
    // The keep-alive of the new options runs from the adoption.
    clock_.Advance(30000);
    EXPECT_EQ(YieldReady(), IOT_OK);
    EXPECT_EQ(other.written().back(), 0x00);
    EXPECT_EQ(other.written()[other.written().size() - 2], 0xC0);
    tarn_iot_mqtt_destroy(client_);  // before the transport it adopted goes
}

// What open_connection reports when the new broker does not take the connection, each time
// with its transport disconnected; and the states in which a client refuses to adopt.
TEST(MqttOpenConnection, FailuresLeaveTheTransportDisconnected) {
    struct Case {
        const char* name;
        Bytes answer;  // empty: nothing comes
        iot_status connect_status;
        iot_status expected;
    };
    const Case cases[] = {
        {"refused: not authorized", {0x20, 0x02, 0x00, 0x05}, IOT_OK, IOT_E_CONNACK_NOT_AUTHORIZED},
        {"refused: bad user name or password",
         {0x20, 0x02, 0x00, 0x04},
         IOT_OK,
         IOT_E_CONNACK_CREDENTIALS},
        {"a PUBLISH first", Publish("a", "b", 0, 0), IOT_OK, IOT_E_UNEXPECTED_PACKET},
        {"a CONNACK of three bytes",
         {0x20, 0x03, 0x00, 0x00, 0x00},
         IOT_OK,
         IOT_E_REMAINING_LENGTH},
        {"no answer", {}, IOT_OK, IOT_E_WAIT_TIMEOUT},
        {"the transport does not connect", {}, IOT_E_TCP_CONNECT, IOT_E_TCP_CONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        MemoryNetwork peer;
        peer.on_silence = [](MemoryNetwork&) { TestClock::Advance(500); };
        peer.connect_status = c.connect_status;
        peer.Queue(c.answer);
        iot_network record{};
        peer.Init(&record);
        const tarn_iot_mqtt_connect_params options = Options();
        EXPECT_EQ(tarn_iot_mqtt_open_connection(&record, &options, 1000, nullptr), c.expected);
        EXPECT_FALSE(peer.connected());
        EXPECT_EQ(peer.connects(), 1);
    }
    MemoryNetwork peer;
    iot_network record{};
    peer.Init(&record);
    tarn_iot_mqtt_connect_params options = Options();
    options.protocol_level = 3;
    EXPECT_EQ(tarn_iot_mqtt_open_connection(&record, &options, 1000, nullptr),
              IOT_E_CONNACK_PROTOCOL);
    EXPECT_EQ(peer.connects(), 0) << "nothing connected for options that cannot go out";
    EXPECT_EQ(tarn_iot_mqtt_open_connection(nullptr, &options, 1000, nullptr), IOT_E_NULL_ARG);

    std::unique_ptr<tarn_iot_mqtt_client> unused(new tarn_iot_mqtt_client());
    EXPECT_EQ(tarn_iot_mqtt_adopt_connection(unused.get(), &record, nullptr), IOT_E_BAD_STATE);
    EXPECT_EQ(tarn_iot_mqtt_adopt_connection(unused.get(), nullptr, nullptr), IOT_E_NULL_ARG);
    EXPECT_EQ(record.context, &peer) << "refused: the record stays the caller's";
}

// A client whose automatic reconnection gave up takes a connection made apart, and serves it.
TEST(MqttOpenConnection, AGivenUpClientAdoptsAConnection) {
    TestClock clock;
    MemoryNetwork first;
    ClientOver over(&first);
    tarn_iot_mqtt_client* client = over.client.get();
    first.Queue(Bytes{0x20, 0x02, 0x00, 0x00});
    ASSERT_EQ(tarn_iot_mqtt_connect(client, nullptr), IOT_OK);
    first.QueueClose();
    first.connect_status = IOT_E_TCP_CONNECT;
    EXPECT_EQ(tarn_iot_mqtt_yield_ready(client, nullptr), IOT_ST_RECONNECT_PENDING);
    iot_status status = IOT_OK;
    for (int attempts = 0; attempts < 20 && status != IOT_E_RECONNECT_GAVE_UP; ++attempts) {
        clock.Advance(130000);
        status = tarn_iot_mqtt_yield_ready(client, nullptr);
    }
    ASSERT_EQ(status, IOT_E_RECONNECT_GAVE_UP);

    MemoryNetwork second;
    iot_network record{};
    second.Init(&record);
    second.Queue(Bytes{0x20, 0x02, 0x00, 0x00});
    const tarn_iot_mqtt_connect_params options = Options();
    ASSERT_EQ(tarn_iot_mqtt_open_connection(&record, &options, 1000, nullptr), IOT_OK);
    ASSERT_EQ(tarn_iot_mqtt_adopt_connection(client, &record, nullptr), IOT_OK);
    EXPECT_EQ(tarn_iot_mqtt_yield_ready(client, nullptr), IOT_OK);
    EXPECT_EQ(tarn_iot_mqtt_reconnect_due_ms(client), 0u);
    EXPECT_TRUE(first.destroyed());
    tarn_iot_mqtt_destroy(client);  // before the transport it adopted goes
}

// A yield that never waits stops after 1,024 packets even on a clock that stands still; what
// it left is read by the next one, and meanwhile the reading thread's wait says at once that
// there is something to read. With nothing known to be left, a transport without socket has
// nothing to wait on.
TEST_F(InFlight, AReadyYieldLeavesTheRestForTheNextAndSaysSo) {
    const std::string everything = "/d2s/#";
    std::vector<tarn_iot_mqtt_filter> filters{Filter(everything, &deliveries_)};
    peer_.Queue(Suback(2, {0x01}));
    uint16_t ticket = StartSubscribe(filters);
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client_, 0), IOT_OK) << "after connect: look first";
    EXPECT_EQ(YieldReady(), IOT_OK);
    EXPECT_EQ(Status(client_, ticket), IOT_OK);
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client_, 0), IOT_E_NOT_CONNECTED) << "no socket";

    Bytes stream;
    for (int i = 0; i < 1030; ++i) {
        Bytes publish = Publish("/d2s/a", std::to_string(i).c_str(), 0, 0);
        stream.insert(stream.end(), publish.begin(), publish.end());
    }
    peer_.Queue(stream);
    tarn_iot_mqtt_yield_counts counts{};
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.packets_read, 1024u);
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client_, 0), IOT_OK);
    EXPECT_EQ(YieldReady(&counts), IOT_OK);
    EXPECT_EQ(counts.packets_read, 6u);
    ASSERT_EQ(deliveries_.size(), 1030u);
    EXPECT_EQ(deliveries_.back().payload, "1029");
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(client_, 0), IOT_E_NOT_CONNECTED);
    EXPECT_EQ(tarn_iot_mqtt_wait_readable(nullptr, 0), IOT_E_NULL_ARG);
}

}  // namespace

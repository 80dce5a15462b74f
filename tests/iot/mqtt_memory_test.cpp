// The MQTT client over the in-memory transport its owner hands it: the bytes it writes, and a
// stream cut anywhere (a packet's first byte alone at the end of a yield's window included)
// read whole and in step. No socket, so these also run under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iot/mqtt_client.h"
#include "mqtt_memory_support.h"
#include "support/memory_network.h"
#include "support/test_clock.h"

namespace {

using iot_memory::Bytes;
using iot_memory::MemoryNetwork;
using mqtt_memory::ClientOver;
using mqtt_memory::Concat;
using mqtt_memory::Delivery;
using mqtt_memory::Publish;
using mqtt_memory::Record;

// Connects client over peer, with the disconnect handler counting into *disconnects, and
// subscribes "/d2s/#" into *deliveries; what the client wrote so far is cleared.
void ConnectAndSubscribe(MemoryNetwork* peer, tarn_iot_mqtt_client* client, int* disconnects,
                         std::vector<Delivery>* deliveries) {
    client->disconnect_handler = [](tarn_iot_mqtt_client*, void* data) {
        ++*static_cast<int*>(data);
    };
    client->disconnect_handler_data = disconnects;
    peer->Queue(Bytes{0x20, 0x02, 0x00, 0x00});
    ASSERT_EQ(tarn_iot_mqtt_connect(client, nullptr), IOT_OK);
    peer->Queue(Bytes{0x90, 0x03, 0x00, 0x02, 0x01});
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client, "/d2s/#", 6, 1, Record, deliveries), IOT_OK);
    peer->ClearWritten();
}

// A client on the test clock, connected over a memory peer and subscribed to "/d2s/#" as
// ConnectAndSubscribe leaves it.
struct SubscribedClient {
    SubscribedClient() { ConnectAndSubscribe(&peer, client, &disconnects, &deliveries); }

    TestClock clock;
    MemoryNetwork peer;
    ClientOver over{&peer};
    tarn_iot_mqtt_client* client = over.client.get();
    int disconnects = 0;
    std::vector<Delivery> deliveries;
};

TEST(MqttOverMemory, InitTakesTheHandedTransportOverAndDestroyReleasesIt) {
    MemoryNetwork first;
    ClientOver over(&first);
    // No host or port is needed beside a handed transport.
    ASSERT_EQ(over.status, IOT_OK);
    EXPECT_EQ(over.left_behind, nullptr) << "the owner's record is left empty";
    EXPECT_EQ(over.client->network.context, &first);
    EXPECT_EQ(tarn_iot_mqtt_get_state(over.client.get()), MQTT_STATE_READY);

    // A record without a context is refused and nothing changes.
    tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
    iot_network empty{};
    params.network = &empty;
    EXPECT_EQ(tarn_iot_mqtt_init(over.client.get(), &params), IOT_E_NULL_ARG);
    EXPECT_FALSE(first.destroyed());

    // A new init releases the transport of the last one.
    MemoryNetwork second;
    iot_network record{};
    second.Init(&record);
    params.network = &record;
    ASSERT_EQ(tarn_iot_mqtt_init(over.client.get(), &params), IOT_OK);
    EXPECT_TRUE(first.destroyed());
    EXPECT_EQ(tarn_iot_mqtt_destroy(over.client.get()), IOT_OK);
    EXPECT_TRUE(second.destroyed());
}

struct Cut {
    const char* name;
    std::vector<size_t> pieces;  // empty: each packet whole
    bool window_ends_after_first_byte;
};

void PrintTo(const Cut& cut, std::ostream* os) { *os << cut.name; }

class MqttCutStream : public ::testing::TestWithParam<Cut> {};

// Connect, subscribe, then two PUBLISHes arriving cut as the case says: both are delivered once,
// the QoS 1 one is acknowledged, and every byte the client wrote is as the protocol has it.
TEST_P(MqttCutStream, PacketsAreReadWholeAndInStep) {
    const Cut& cut = GetParam();
    MemoryNetwork peer;
    ClientOver over(&peer);
    ASSERT_EQ(over.status, IOT_OK);
    tarn_iot_mqtt_client* client = over.client.get();

    peer.Queue(Bytes{0x20, 0x02, 0x00, 0x00});
    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    options.client_id = "mem";
    options.client_id_len = 3;
    options.username = "u";
    options.username_len = 1;
    options.password = "p";
    options.password_len = 1;
    ASSERT_EQ(tarn_iot_mqtt_connect(client, &options), IOT_OK);
    EXPECT_EQ(peer.written(),
              (Bytes{0x10, 0x15, 0x00, 0x04, 'M', 'Q',  'T',  'T', 0x04, 0xC2, 0x00, 0x3C,
                     0x00, 0x03, 'm',  'e',  'm', 0x00, 0x01, 'u', 0x00, 0x01, 'p'}));
    peer.ClearWritten();

    std::vector<Delivery> deliveries;
    peer.Queue(Bytes{0x90, 0x03, 0x00, 0x02, 0x01});
    ASSERT_EQ(tarn_iot_mqtt_subscribe(client, "a/#", 3, 1, Record, &deliveries), IOT_OK);
    EXPECT_EQ(peer.written(), (Bytes{0x82, 0x08, 0x00, 0x02, 0x00, 0x03, 'a', '/', '#', 0x01}));
    peer.ClearWritten();

    for (const Bytes& packet : {Publish("a/b", "hello", 1, 7), Publish("a/c", "x", 0, 0)}) {
        size_t start = 0;
        if (cut.window_ends_after_first_byte) {
            peer.Queue(Bytes{packet[0]});
            peer.QueueSilence();
            start = 1;
        }
        peer.QueueInPieces(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(start), packet.end()),
                           cut.pieces);
    }
    for (int yields = 0; yields < 100 && !peer.ScriptDone(); ++yields) {
        EXPECT_EQ(tarn_iot_mqtt_yield_once(client), IOT_OK);
    }
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client), IOT_OK);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].topic, "a/b");
    EXPECT_EQ(deliveries[0].payload, "hello");
    EXPECT_EQ(deliveries[0].qos, 1u);
    EXPECT_EQ(deliveries[1].topic, "a/c");
    EXPECT_EQ(deliveries[1].payload, "x");
    EXPECT_EQ(peer.written(), (Bytes{0x40, 0x02, 0x00, 0x07}));
    EXPECT_EQ(tarn_iot_mqtt_get_state(client), MQTT_STATE_IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, MqttCutStream,
    ::testing::Values(Cut{"Whole", {}, false}, Cut{"OneByteEach", {1}, false},
                      Cut{"TwoBytesEach", {2}, false}, Cut{"Uneven", {3, 1, 4}, false},
                      Cut{"FirstByteThenWindowEnds", {}, true},
                      Cut{"FirstByteThenWindowEndsThenOneByteEach", {1}, true}),
    [](const ::testing::TestParamInfo<Cut>& info) { return info.param.name; });

// A packet that has started and then breaks off leaves nothing to find the next packet by: the
// bytes behind the cut are the rest of that packet, and here they hold a complete PUBLISH for
// another device. Each break is a lost connection at once (the packets before it delivered,
// the disconnect handler once, a DISCONNECT attempted, the reconnection scheduled) and nothing
// behind the cut comes out as a message.
TEST(MqttOverMemory, APacketThatBreaksOffIsALostConnection) {
    const Bytes injected = Publish("/d2s/d/evil/x/y/raw", "INJECTED", 0, 0);
    const Bytes good = Publish("/d2s/d/dev1/x/raw", "good", 1, 5);
    // A PUBLISH whose payload is the injected packet, cut where that packet starts.
    const Bytes victim = Publish("/d2s/d/dev1/x/raw", injected, 0, 0);
    const Bytes victim_head(victim.begin(), victim.end() - static_cast<long>(injected.size()));
    // A packet too long for the read buffer: drained, but it stalls on the way.
    Bytes oversized_head{0x30, 0xC0, 0xCF, 0x24};  // remaining length 600,000
    oversized_head.resize(oversized_head.size() + 70000, 'z');
    struct Case {
        const char* name;
        Bytes head;        // what comes, behind a good PUBLISH, in the same receive
        bool then_closes;  // the peer closes there instead of stalling
    };
    const Case cases[] = {
        {"body stalls", victim_head, false},
        {"body cut by a close", victim_head, true},
        {"remaining length stalls", Bytes{0x30, 0x80}, false},
        {"drain of an oversized packet stalls", oversized_head, false},
        {"remaining length malformed", Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubscribedClient session;
        MemoryNetwork& peer = session.peer;
        tarn_iot_mqtt_client* client = session.client;

        peer.Queue(Concat({good, c.head}));
        if (c.then_closes) {
            peer.QueueClose();
        } else {
            peer.QueueSilence();
        }
        peer.Queue(injected);
        // Every silence outlasts the packet time-out.
        peer.on_silence = [](MemoryNetwork&) { TestClock::Advance(2001); };
        std::vector<iot_status> results;
        for (int yields = 0; yields < 20 && session.disconnects == 0; ++yields) {
            results.push_back(tarn_iot_mqtt_yield_once(client));
        }
        EXPECT_EQ(session.disconnects, 1);
        EXPECT_EQ(results.back(), IOT_ST_RECONNECT_PENDING);
        for (iot_status result : results) {
            EXPECT_TRUE(result == IOT_OK || result == IOT_ST_RECONNECT_PENDING) << result;
        }
        EXPECT_EQ(tarn_iot_mqtt_get_state(client), MQTT_STATE_RECONNECT_WAIT);
        std::vector<std::string> payloads;
        for (const Delivery& delivery : session.deliveries) {
            payloads.push_back(delivery.payload);
        }
        EXPECT_EQ(payloads, std::vector<std::string>{"good"});
        EXPECT_EQ(peer.written(), (Bytes{0x40, 0x02, 0x00, 0x05, 0xE0, 0x00}));
    }
}

// The same break while an operation waits for its acknowledgement (a QoS 1 publish for its
// PUBACK): the operation fails, and the next yield handles the loss instead of reading the
// rest of the broken packet as a new one.
TEST(MqttOverMemory, APacketThatBreaksOffDuringAnAcknowledgementWaitIsALossAtTheNextYield) {
    SubscribedClient session;
    MemoryNetwork& peer = session.peer;
    tarn_iot_mqtt_client* client = session.client;

    const Bytes injected = Publish("/d2s/d/evil/x/y/raw", "INJECTED", 0, 0);
    const Bytes victim = Publish("/d2s/d/dev1/x/raw", injected, 0, 0);
    peer.Queue(Bytes(victim.begin(), victim.end() - static_cast<long>(injected.size())));
    peer.QueueSilence();
    peer.Queue(injected);
    peer.Queue(Bytes{0x40, 0x02, 0x00, 0x03});  // the PUBACK that never belongs to anything
    peer.on_silence = [](MemoryNetwork&) { TestClock::Advance(2001); };
    const unsigned char payload[] = {1};
    tarn_iot_mqtt_message message{};
    message.qos = 1;
    message.payload = payload;
    message.payload_len = 1;
    EXPECT_NE(tarn_iot_mqtt_publish(client, "t/x", 3, &message), IOT_OK);
    EXPECT_EQ(session.disconnects, 0) << "the yield loop handles a loss, not the publish";
    EXPECT_EQ(tarn_iot_mqtt_yield_once(client), IOT_ST_RECONNECT_PENDING);
    EXPECT_EQ(session.disconnects, 1);
    EXPECT_TRUE(session.deliveries.empty());
}

// The same holds for a packet going out: once part of it went, a failure to write the rest
// leaves the broker reading the next packet from inside this one. Whichever packet it is, the
// operation fails with the transport's status and the connection counts as lost (the next
// yield handles it: disconnect handler once, reconnection scheduled), and nothing more goes out
// on it, not even the DISCONNECT, which would end up inside the cut packet when the transport
// takes bytes again (a stalled peer that resumes). A packet of which nothing went out leaves
// the stream in step and the connection up.
TEST(MqttOverMemory, APacketCutWhileGoingOutIsALostConnection) {
    const unsigned char payload[] = {'d', 'a', 't', 'a'};
    struct Case {
        const char* name;
        size_t cut_after;     // bytes of the packet that go out
        bool is_yield;        // the write happens inside a yield (PUBACK, PINGREQ)
        iot_status expected;  // what the operation returns
        std::function<iot_status(MemoryNetwork&, tarn_iot_mqtt_client*)> run;
    };
    auto publish = [&](uint32_t qos) {
        return [&, qos](MemoryNetwork&, tarn_iot_mqtt_client* client) {
            tarn_iot_mqtt_message message{};
            message.qos = qos;
            message.payload = payload;
            message.payload_len = sizeof payload;
            return tarn_iot_mqtt_publish(client, "/s2d/x", 6, &message);
        };
    };
    auto subscribe = [](MemoryNetwork&, tarn_iot_mqtt_client* client) {
        return tarn_iot_mqtt_subscribe(client, "/d2s/y", 6, 1, Record, nullptr);
    };
    auto unsubscribe = [](MemoryNetwork&, tarn_iot_mqtt_client* client) {
        return tarn_iot_mqtt_unsubscribe(client, "/d2s/#", 6);
    };
    auto acknowledge = [](MemoryNetwork& peer, tarn_iot_mqtt_client* client) {
        peer.Queue(Publish("/d2s/a", "x", 1, 9));
        return tarn_iot_mqtt_yield_once(client);
    };
    auto ping = [](MemoryNetwork&, tarn_iot_mqtt_client* client) {
        TestClock::Advance(60000);
        return tarn_iot_mqtt_yield_once(client);
    };
    const Case cases[] = {
        {"QoS 1 PUBLISH cut in its topic", 5, false, IOT_E_WRITE, publish(1)},
        {"QoS 1 PUBLISH cut before its last byte", 13, false, IOT_E_WRITE, publish(1)},
        {"QoS 0 PUBLISH cut after its header byte", 1, false, IOT_E_WRITE, publish(0)},
        {"SUBSCRIBE cut", 4, false, IOT_E_WRITE, subscribe},
        {"UNSUBSCRIBE cut", 3, false, IOT_E_WRITE, unsubscribe},
        {"PUBACK cut", 2, true, IOT_ST_RECONNECT_PENDING, acknowledge},
        {"PINGREQ cut", 1, true, IOT_ST_RECONNECT_PENDING, ping},
        {"QoS 1 PUBLISH of which nothing went out", 0, false, IOT_E_FAIL, publish(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubscribedClient session;
        MemoryNetwork& peer = session.peer;
        tarn_iot_mqtt_client* client = session.client;
        peer.fail_writes_after = c.cut_after;
        // What the broker sends behind the cut must not be taken as an answer to anything.
        peer.on_write = [](MemoryNetwork& broker, const unsigned char*, size_t) {
            broker.Queue(Bytes{0x40, 0x02, 0x00, 0x02});
        };
        // A yield that finds nothing ends when its window has passed.
        peer.on_silence = [](MemoryNetwork&) { TestClock::Advance(1); };

        EXPECT_EQ(c.run(peer, client), c.expected);
        peer.fail_writes_after = SIZE_MAX;
        EXPECT_EQ(peer.written().size(), c.cut_after);
        if (c.cut_after == 0) {
            EXPECT_EQ(tarn_iot_mqtt_get_state(client), MQTT_STATE_IDLE);
            EXPECT_EQ(tarn_iot_mqtt_yield_once(client), IOT_OK);
            EXPECT_EQ(session.disconnects, 0);
            EXPECT_TRUE(peer.written().empty());
            continue;
        }
        if (!c.is_yield) {
            EXPECT_EQ(session.disconnects, 0) << "the yield loop handles a loss, not the operation";
            EXPECT_EQ(tarn_iot_mqtt_yield_once(client), IOT_ST_RECONNECT_PENDING);
        }
        EXPECT_EQ(session.disconnects, 1);
        EXPECT_EQ(tarn_iot_mqtt_get_state(client), MQTT_STATE_RECONNECT_WAIT);
        EXPECT_EQ(peer.written().size(), c.cut_after) << "nothing behind the cut";
        EXPECT_TRUE(session.deliveries.empty());
    }
}

}  // namespace

// The MQTT client over the in-memory transport its owner hands it: the bytes it writes, and a
// stream cut anywhere (a packet's first byte alone at the end of a yield's window included)
// read whole and in step. No socket, so these also run under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iot/mqtt_client.h"
#include "support/memory_network.h"

namespace {

using iot_memory::Bytes;
using iot_memory::MemoryNetwork;

struct Delivery {
    std::string topic;
    std::string payload;
    uint32_t qos;
};

void Record(tarn_iot_mqtt_client*, const char* topic, uint16_t topic_len,
            tarn_iot_mqtt_message* message, void* data) {
    static_cast<std::vector<Delivery>*>(data)->push_back(
        {std::string(topic, topic_len),
         std::string(reinterpret_cast<const char*>(message->payload), message->payload_len),
         message->qos});
}

// A client record handed a transport record that peer plays.
struct ClientOver {
    explicit ClientOver(MemoryNetwork* peer) {
        iot_network record{};
        peer->Init(&record);
        tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
        params.network = &record;
        status = tarn_iot_mqtt_init(client.get(), &params);
        left_behind = record.context;
    }
    ~ClientOver() { tarn_iot_mqtt_destroy(client.get()); }

    std::unique_ptr<tarn_iot_mqtt_client> client{new tarn_iot_mqtt_client()};
    iot_status status = IOT_E_FAIL;
    void* left_behind = nullptr;  // the handed record's context after init
};

Bytes Publish(const char* topic, const char* payload, uint32_t qos, uint16_t packet_id) {
    unsigned char buffer[128];
    size_t length = 0;
    EXPECT_EQ(mqtt_put_publish(buffer, sizeof buffer, qos, 0, packet_id, topic,
                               static_cast<uint16_t>(std::strlen(topic)),
                               reinterpret_cast<const unsigned char*>(payload),
                               std::strlen(payload), &length),
              IOT_OK);
    return Bytes(buffer, buffer + length);
}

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

}  // namespace

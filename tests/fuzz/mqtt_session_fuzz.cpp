// A whole MQTT client session over the in-memory transport, with the broker's side played by
// the input: connects, subscribes and unsubscribes, publishes, yields with the keep-alive and
// the reconnection on a clock the input moves, and message handlers that publish while they
// deliver.
//
// Input: a byte (bit 0: auto-reconnect), then commands until the input ends, each a byte (its
// value modulo 11) with its arguments:
//   0 bytes        a 16-bit length (at most 4095 is taken) and the bytes: one piece the
//                  broker sends
//   1 silence      a read that meets it ends with what it has (every silence moves the clock
//                  1 s, so that every time-out of the client passes)
//   2 close        the broker closes the connection
//   3 time         a byte: the clock moves that many seconds
//   4 yield        a byte: 1 to 4 yields
//   5 subscribe    a byte: the filter (of kFilters) and the QoS (bit 7)
//   6 unsubscribe  a byte: the filter
//   7 publish      a byte: the topic (of kFilters, wildcards taken as text) and the QoS (bit 7)
//   8 handlers     a byte: what a message handler does (nothing, publish QoS 0, QoS 1)
//   9 connect      a byte: the transport's connect fails when it is odd
//   10 disconnect
// Contracts beside the sanitizers: every message delivered is a PUBLISH the broker sent whole
// on this connection, as an independent reader of the bytes the client took finds them (never
// bytes from inside another packet), in stream order (a handler's own deliveries come behind
// the packet it handles); its topic and payload lie inside the client's read buffer; a client
// that gave up reconnecting names no time for the next attempt.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../support/memory_network.h"
#include "../support/test_clock.h"
#include "fuzz_target.h"
#include "iot/mqtt_client.h"

namespace {

const char* const kFilters[] = {"/d2s/o/t/d/raw", "/d2s/o/t/+/raw", "/d2s/#", "a/b", "#"};
constexpr size_t kFilterCount = sizeof kFilters / sizeof kFilters[0];
constexpr size_t kMaxDepth = 64;

struct Sent {
    std::string topic;
    std::string payload;
};

// The PUBLISH packets of a connection's stream, read as the protocol frames them, up to the
// first packet that is cut or whose remaining length is malformed (nothing behind it has a
// boundary). A PUBLISH too short for its topic is skipped, as the client refuses it.
std::vector<Sent> PublishesIn(const iot_memory::Bytes& stream) {
    std::vector<Sent> sent;
    size_t at = 0;
    while (at < stream.size()) {
        uint32_t remaining = 0;
        size_t length_bytes = 0;
        for (uint32_t multiplier = 1;; multiplier *= 128) {
            if (length_bytes == 4 || at + 1 + length_bytes >= stream.size()) {
                return sent;
            }
            unsigned char digit = stream[at + 1 + length_bytes++];
            remaining += (digit & 0x7Fu) * multiplier;
            if ((digit & 0x80) == 0) {
                break;
            }
        }
        size_t body = at + 1 + length_bytes;
        if (stream.size() - body < remaining) {
            return sent;
        }
        unsigned char header = stream[at];
        uint32_t qos = (header >> 1) & 3;
        if ((header >> 4) == MQTT_PUBLISH && remaining >= 2) {
            size_t topic_len = (stream[body] << 8) | stream[body + 1];
            size_t id_len = qos > 0 ? 2 : 0;
            if (2 + topic_len + id_len <= remaining) {
                const char* text = reinterpret_cast<const char*>(stream.data());
                sent.push_back(Sent{std::string(text + body + 2, topic_len),
                                    std::string(text + body + 2 + topic_len + id_len,
                                                remaining - 2 - topic_len - id_len)});
            }
        }
        at = body + remaining;
    }
    return sent;
}

struct Session {
    tarn_iot_mqtt_client* client = nullptr;
    iot_memory::MemoryNetwork* peer = nullptr;
    int handler_mode = 0;
    // Where the deliveries stand in the connection's stream: the index of the packet each
    // running handler got, outermost first.
    size_t depth = 0;
    size_t index_at_depth[kMaxDepth] = {};
    size_t floor = 0;  // the packet of the last outermost delivery
    int connection = -1;
};

void OnMessage(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
               tarn_iot_mqtt_message* message, void* data) {
    Session* session = static_cast<Session*>(data);
    const unsigned char* begin = client->read_buf;
    const unsigned char* end = client->read_buf + client->read_buf_size;
    const unsigned char* topic_at = reinterpret_cast<const unsigned char*>(topic);
    FUZZ_CHECK(topic_at >= begin && topic_at + topic_len <= end);
    FUZZ_CHECK(message != nullptr && message->payload >= begin &&
               message->payload_len <= static_cast<size_t>(end - message->payload));

    if (session->connection != session->peer->connects()) {
        session->connection = session->peer->connects();
        session->floor = 0;
    }
    std::vector<Sent> sent = PublishesIn(session->peer->read_on_connection());
    size_t from =
        session->depth == 0 ? session->floor : session->index_at_depth[session->depth - 1] + 1;
    std::string delivered_topic(topic, topic_len);
    std::string delivered_payload(reinterpret_cast<const char*>(message->payload),
                                  message->payload_len);
    size_t index = from;
    while (index < sent.size() &&
           (sent[index].topic != delivered_topic || sent[index].payload != delivered_payload)) {
        ++index;
    }
    FUZZ_CHECK(index < sent.size());  // a message the broker never sent as a packet
    if (session->depth == 0) {
        session->floor = index;
    }
    if (session->depth == kMaxDepth || session->handler_mode == 0) {
        return;
    }
    session->index_at_depth[session->depth++] = index;
    static const unsigned char kReply[] = {'o', 'k'};
    tarn_iot_mqtt_message reply{};
    reply.qos = session->handler_mode == 2 ? 1 : 0;
    reply.payload = kReply;
    reply.payload_len = sizeof kReply;
    tarn_iot_mqtt_publish(client, "fuzz/reply", 10, &reply);
    --session->depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TestClock clock;
    static tarn_iot_mqtt_client* client = new tarn_iot_mqtt_client();
    fuzz::Input input(data, size);

    iot_memory::MemoryNetwork peer;
    peer.on_silence = [](iot_memory::MemoryNetwork&) { TestClock::Advance(1000); };
    iot_network record{};
    peer.Init(&record);
    tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
    params.auto_reconnect = input.Byte() & 1;
    params.packet_timeout_ms = 2000;
    params.command_timeout_ms = 3000;
    params.network = &record;
    FUZZ_CHECK(tarn_iot_mqtt_init(client, &params) == IOT_OK);
    Session session;
    session.client = client;
    session.peer = &peer;

    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    options.client_id = "appuser:demo";
    options.client_id_len = 12;
    options.username = "demo";
    options.username_len = 4;
    options.password = "tk";
    options.password_len = 2;
    while (!input.empty()) {
        uint8_t command = input.Byte() % 11;
        switch (command) {
            case 0:
                peer.Queue(input.Take(input.U16() & 0x0FFF));
                break;
            case 1:
                peer.QueueSilence();
                break;
            case 2:
                peer.QueueClose();
                break;
            case 3:
                TestClock::Advance(input.Byte() * 1000ULL);
                break;
            case 4:
                for (int yields = (input.Byte() & 3) + 1; yields > 0; --yields) {
                    iot_status status = tarn_iot_mqtt_yield_once(client);
                    FUZZ_CHECK(status != IOT_E_NULL_ARG);
                    if (status == IOT_E_RECONNECT_GAVE_UP) {
                        FUZZ_CHECK(tarn_iot_mqtt_reconnect_due_ms(client) == 0);
                    }
                }
                break;
            case 5: {
                uint8_t pick = input.Byte();
                const char* filter = kFilters[(pick & 0x7F) % kFilterCount];
                tarn_iot_mqtt_subscribe(client, filter, static_cast<uint16_t>(std::strlen(filter)),
                                        pick >> 7, OnMessage, &session);
                break;
            }
            case 6: {
                const char* filter = kFilters[input.Byte() % kFilterCount];
                tarn_iot_mqtt_unsubscribe(client, filter,
                                          static_cast<uint16_t>(std::strlen(filter)));
                break;
            }
            case 7: {
                uint8_t pick = input.Byte();
                const char* topic = kFilters[(pick & 0x7F) % kFilterCount];
                static const unsigned char kPayload[] = {0x54, 0x47, 0x57, 0x31};
                tarn_iot_mqtt_message message{};
                message.qos = pick >> 7;
                message.payload = kPayload;
                message.payload_len = sizeof kPayload;
                tarn_iot_mqtt_publish(client, topic, static_cast<uint16_t>(std::strlen(topic)),
                                      &message);
                break;
            }
            case 8:
                session.handler_mode = input.Byte() % 3;
                break;
            case 9:
                peer.connect_status = (input.Byte() & 1) ? IOT_E_TCP_CONNECT : IOT_OK;
                tarn_iot_mqtt_connect(client, &options);
                break;
            default:
                tarn_iot_mqtt_disconnect(client);
                break;
        }
        FUZZ_CHECK(tarn_iot_mqtt_get_state(client) <= MQTT_STATE_RECONNECT_WAIT);
    }
    tarn_iot_mqtt_destroy(client);
    return 0;
}

namespace fuzz {

namespace {

// A seed's commands, written as the target reads them.
class Script {
public:
    Script& Bytes(const fuzz::Bytes& bytes) {
        seed_.push_back(0);
        AppendPiece(&seed_, bytes);
        return *this;
    }
    Script& Op(uint8_t command, int argument = -1) {
        seed_.push_back(command);
        if (argument >= 0) {
            seed_.push_back(static_cast<uint8_t>(argument));
        }
        return *this;
    }
    const fuzz::Bytes& seed() const { return seed_; }

private:
    fuzz::Bytes seed_{1};  // auto-reconnect on
};

fuzz::Bytes Publish(const char* topic, const std::string& payload, uint32_t qos, uint8_t retained,
                    uint16_t packet_id) {
    fuzz::Bytes packet(64 + std::strlen(topic) + payload.size());
    size_t length = 0;
    mqtt_put_publish(packet.data(), packet.size(), qos, retained, packet_id, topic,
                     static_cast<uint16_t>(std::strlen(topic)),
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                     &length);
    packet.resize(length);
    return packet;
}

fuzz::Bytes Join(std::initializer_list<fuzz::Bytes> parts) {
    fuzz::Bytes all;
    for (const fuzz::Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace

// Sessions as a broker plays them, made with the codec: a subscription and its messages with a
// keep-alive round, a handler that publishes while delivering, a loss and the reconnection, a
// packet that stalls with a whole PUBLISH in its rest, a retained message ahead of its SUBACK,
// and a reconnection refused for its credentials.
void WriteSeeds(SeedWriter& out) {
    enum {
        kBytes,
        kSilence,
        kClose,
        kTime,
        kYield,
        kSubscribe,
        kUnsubscribe,
        kPublish,
        kHandlers,
        kConnect,
        kDisconnect
    };
    const fuzz::Bytes connack{0x20, 0x02, 0x00, 0x00};
    const fuzz::Bytes suback2{0x90, 0x03, 0x00, 0x02, 0x01};
    const fuzz::Bytes suback3{0x90, 0x03, 0x00, 0x03, 0x01};
    unsigned char buffer[16];
    size_t length = 0;
    mqtt_put_puback(buffer, sizeof buffer, 3, &length);
    const fuzz::Bytes puback3(buffer, buffer + length);
    mqtt_put_empty(buffer, sizeof buffer, MQTT_PINGRESP, &length);
    const fuzz::Bytes pingresp(buffer, buffer + length);
    const char raw[] = "/d2s/o/t/d/raw";

    out.Add("basic", Script()
                         .Bytes(connack)
                         .Op(kConnect, 0)
                         .Bytes(suback2)
                         .Op(kSubscribe, 0x80)
                         .Bytes(Join({Publish(raw, "TGW1", 1, 0, 7), Publish(raw, "", 0, 0, 0)}))
                         .Op(kYield, 1)
                         .Op(kTime, 61)
                         .Op(kYield, 0)
                         .Bytes(pingresp)
                         .Op(kYield, 0)
                         .Op(kUnsubscribe, 0)
                         .Op(kDisconnect)
                         .seed());
    out.Add("handler_publishes", Script()
                                     .Op(kHandlers, 2)
                                     .Bytes(connack)
                                     .Op(kConnect, 0)
                                     .Bytes(suback2)
                                     .Op(kSubscribe, 2)
                                     .Bytes(Join({Publish(raw, "x", 0, 0, 0), puback3,
                                                  Publish("/d2s/o/t/e/raw", "y", 1, 0, 9)}))
                                     .Op(kYield, 3)
                                     .Op(kPublish, 0x80)
                                     .seed());
    out.Add("reconnection", Script()
                                .Bytes(connack)
                                .Op(kConnect, 0)
                                .Bytes(suback2)
                                .Op(kSubscribe, 1)
                                .Op(kClose)
                                .Bytes(Join({connack, suback3}))
                                .Op(kYield, 0)
                                .Op(kTime, 1)
                                .Op(kYield, 0)
                                .Bytes(Publish(raw, "back", 0, 0, 0))
                                .Op(kYield, 1)
                                .seed());
    fuzz::Bytes injected = Publish("/d2s/d/evil/x/y/raw", "INJECTED", 0, 0, 0);
    fuzz::Bytes victim = Publish(raw, std::string(injected.begin(), injected.end()), 0, 0, 0);
    out.Add("stall_then_packet_in_the_rest",
            Script()
                .Bytes(connack)
                .Op(kConnect, 0)
                .Bytes(suback2)
                .Op(kSubscribe, 2)
                .Bytes(fuzz::Bytes(victim.begin(), victim.end() - injected.size()))
                .Op(kSilence)
                .Op(kSilence)
                .Op(kSilence)
                .Bytes(injected)
                .Op(kYield, 3)
                .seed());
    out.Add("retained_before_suback", Script()
                                          .Bytes(connack)
                                          .Op(kConnect, 0)
                                          .Bytes(Join({Publish(raw, "on", 1, 1, 5), suback2}))
                                          .Op(kSubscribe, 0x80)
                                          .Op(kYield, 0)
                                          .seed());
    out.Add("reconnection_refused", Script()
                                        .Bytes(connack)
                                        .Op(kConnect, 0)
                                        .Op(kClose)
                                        .Bytes(fuzz::Bytes{0x20, 0x02, 0x00, 0x05})
                                        .Op(kYield, 0)
                                        .Op(kTime, 1)
                                        .Op(kYield, 1)
                                        .seed());
}

}  // namespace fuzz

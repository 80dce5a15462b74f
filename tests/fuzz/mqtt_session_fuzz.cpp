// A whole MQTT client session over the in-memory transport, with the broker's side played by
// the input: connects, subscribes and unsubscribes, publishes, yields with the keep-alive and
// the reconnection on a clock the input moves, message handlers that publish while they
// deliver, and the operations in flight together (starts, tickets, the yield that never waits,
// a connection opened apart and adopted).
//
// Input: a byte (bit 0: auto-reconnect), then commands until the input ends, each a byte (its
// value modulo 17) with its arguments:
//   0 bytes        a 16-bit length (at most 4095 is taken) and the bytes: one piece the
//                  broker sends
//   1 silence      a read that meets it ends with what it has (every silence moves the clock
//                  1 s, so that every time-out of the client passes)
//   2 close        the broker closes the connection
//   3 time         a byte: the clock moves that many seconds
//   4 yield        a byte: 1 to 4 yields (bits 0-1), the ones that never wait (bit 2)
//   5 subscribe    a byte: the filter (of kFilters) and the QoS (bit 7)
//   6 unsubscribe  a byte: the filter
//   7 publish      a byte: the topic (of kFilters, wildcards taken as text) and the QoS (bit 7)
//   8 handlers     a byte: what a message handler does (nothing, publish QoS 0, QoS 1, start
//                  a QoS 1 publish)
//   9 connect      a byte: the transport's connect fails when it is odd
//   10 disconnect
//   11 publish start    a byte: the topic and the QoS (bit 7), as 7
//   12 subscribe start  a byte: the filters of kFilters (bits 0-4, none: the first), the
//                       handler (bit 6: a second one, so that entries double) and the QoS
//                       (bit 7)
//   13 unsubscribe start  a byte: the filters (bits 0-4)
//   14 ticket      a byte: one of the tickets held (modulo their number); bit 7 releases it,
//                  otherwise its status is read
//   15 wait        the reading thread's wait, 0 ms
//   16 adopt       a 16-bit length (at most 4095) and the bytes: what a new broker sends first
//                  (its CONNACK and whatever follows), on a connection opened apart and, when
//                  it opens, adopted; the broker's later pieces go to it
// Contracts beside the sanitizers: every message delivered is a PUBLISH the broker sent whole
// on this connection, as an independent reader of the bytes the client took finds them (never
// bytes from inside another packet), in stream order (a handler's own deliveries come behind
// the packet it handles); its topic and payload lie inside the client's read buffer; a client
// that gave up reconnecting names no time for the next attempt; no operation is in flight while
// the client is not connected; every ticket held answers with one of the statuses an operation
// can have (never "no such ticket" before it is released), a SUBSCRIBE's codes as many as its
// filters; the counts of the table agree.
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

// A ticket held, and the filters of its SUBSCRIBE (0 for the other operations).
struct Held {
    uint16_t ticket;
    size_t filters;
};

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
    int peer_number = 0;  // which peer (a new one at each adoption)
    int connection_peer = -1;
    std::vector<Held> tickets;
};

const unsigned char kPayload[] = {0x54, 0x47, 0x57, 0x31};

// A QoS 1 publish started on topic; its ticket kept when it went out.
void StartPublish(Session* session, const char* topic, uint32_t qos) {
    tarn_iot_mqtt_message message{};
    message.qos = qos;
    message.payload = kPayload;
    message.payload_len = sizeof kPayload;
    uint16_t ticket = 0;
    if (tarn_iot_mqtt_publish_start(session->client, topic,
                                    static_cast<uint16_t>(std::strlen(topic)), &message,
                                    &ticket) == IOT_OK &&
        ticket != 0) {
        FUZZ_CHECK(qos == 1 && message.packet_id == ticket);
        session->tickets.push_back(Held{ticket, 0});
    }
}

bool OperationStatus(iot_status status) {
    return status == IOT_ST_IN_FLIGHT || status == IOT_OK || status == IOT_E_FAIL ||
           status == IOT_E_WAIT_TIMEOUT || status == IOT_E_NOT_CONNECTED;
}

// The contracts of the table of operations in flight, after every command.
void CheckInFlight(const Session& session) {
    const tarn_iot_mqtt_client* client = session.client;
    uint32_t awaited = tarn_iot_mqtt_in_flight_count(client);
    uint32_t held = tarn_iot_mqtt_tickets_held(client);
    FUZZ_CHECK(awaited <= held && held <= TARN_IOT_MQTT_MAX_IN_FLIGHT);
    FUZZ_CHECK(held == session.tickets.size());
    if (!tarn_iot_mqtt_is_client_connected(client)) {
        FUZZ_CHECK(awaited == 0);  // a loss, a disconnect, a new connection settled them all
    }
    uint32_t in_flight = 0;
    for (const Held& entry : session.tickets) {
        uint8_t codes[TARN_IOT_MQTT_MAX_FILTERS];
        size_t code_count = 99;
        iot_status status =
            tarn_iot_mqtt_ticket_status(client, entry.ticket, codes, sizeof codes, &code_count);
        FUZZ_CHECK(OperationStatus(status));
        FUZZ_CHECK(code_count == 0 || code_count == entry.filters);
        if (entry.filters > 0 && code_count > 0) {
            bool all_granted = true;
            for (size_t i = 0; i < code_count; ++i) {
                all_granted = all_granted && codes[i] <= 2;
            }
            FUZZ_CHECK(status == (all_granted ? IOT_OK : IOT_E_FAIL));
        }
        in_flight += status == IOT_ST_IN_FLIGHT ? 1 : 0;
    }
    FUZZ_CHECK(in_flight == awaited);
}

void OnMessage(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
               tarn_iot_mqtt_message* message, void* data) {
    Session* session = static_cast<Session*>(data);
    const unsigned char* begin = client->read_buf;
    const unsigned char* end = client->read_buf + client->read_buf_size;
    const unsigned char* topic_at = reinterpret_cast<const unsigned char*>(topic);
    FUZZ_CHECK(topic_at >= begin && topic_at + topic_len <= end);
    FUZZ_CHECK(message != nullptr && message->payload >= begin &&
               message->payload_len <= static_cast<size_t>(end - message->payload));

    if (session->connection != session->peer->connects() ||
        session->connection_peer != session->peer_number) {
        session->connection = session->peer->connects();
        session->connection_peer = session->peer_number;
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
    if (session->handler_mode == 3) {
        StartPublish(session, "fuzz/reply", 1);
        --session->depth;
        return;
    }
    static const unsigned char kReply[] = {'o', 'k'};
    tarn_iot_mqtt_message reply{};
    reply.qos = session->handler_mode == 2 ? 1 : 0;
    reply.payload = kReply;
    reply.payload_len = sizeof kReply;
    tarn_iot_mqtt_publish(client, "fuzz/reply", 10, &reply);
    --session->depth;
}

// The same as a handler of its own: entries with it are not renewed by those with OnMessage.
void OnMessageAgain(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                    tarn_iot_mqtt_message* message, void* data) {
    OnMessage(client, topic, topic_len, message, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TestClock clock;
    static tarn_iot_mqtt_client* client = new tarn_iot_mqtt_client();
    fuzz::Input input(data, size);

    // The client's broker, and one more for each connection opened apart; they live until the
    // end, as the client may still hold the current one's record.
    std::vector<std::unique_ptr<iot_memory::MemoryNetwork>> peers;
    peers.emplace_back(new iot_memory::MemoryNetwork());
    iot_memory::MemoryNetwork* peer = peers.back().get();
    auto silence_moves_the_clock = [](iot_memory::MemoryNetwork&) { TestClock::Advance(1000); };
    peer->on_silence = silence_moves_the_clock;
    iot_network record{};
    peer->Init(&record);
    tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
    params.auto_reconnect = input.Byte() & 1;
    params.packet_timeout_ms = 2000;
    params.command_timeout_ms = 3000;
    params.network = &record;
    FUZZ_CHECK(tarn_iot_mqtt_init(client, &params) == IOT_OK);
    Session session;
    session.client = client;
    session.peer = peer;

    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    options.client_id = "appuser:demo";
    options.client_id_len = 12;
    options.username = "demo";
    options.username_len = 4;
    options.password = "tk";
    options.password_len = 2;
    while (!input.empty()) {
        uint8_t command = input.Byte() % 17;
        switch (command) {
            case 0:
                peer->Queue(input.Take(input.U16() & 0x0FFF));
                break;
            case 1:
                peer->QueueSilence();
                break;
            case 2:
                peer->QueueClose();
                break;
            case 3:
                TestClock::Advance(input.Byte() * 1000ULL);
                break;
            case 4: {
                uint8_t how = input.Byte();
                for (int yields = (how & 3) + 1; yields > 0; --yields) {
                    tarn_iot_mqtt_yield_counts counts{};
                    uint32_t settled_before = tarn_iot_mqtt_settled_total(client);
                    iot_status status = (how & 4) != 0 ? tarn_iot_mqtt_yield_ready(client, &counts)
                                                       : tarn_iot_mqtt_yield_once(client);
                    if ((how & 4) != 0) {
                        FUZZ_CHECK(counts.settled ==
                                   tarn_iot_mqtt_settled_total(client) - settled_before);
                    }
                    FUZZ_CHECK(status != IOT_E_NULL_ARG);
                    if (status == IOT_E_RECONNECT_GAVE_UP) {
                        FUZZ_CHECK(tarn_iot_mqtt_reconnect_due_ms(client) == 0);
                    }
                }
                break;
            }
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
                tarn_iot_mqtt_message message{};
                message.qos = pick >> 7;
                message.payload = kPayload;
                message.payload_len = sizeof kPayload;
                tarn_iot_mqtt_publish(client, topic, static_cast<uint16_t>(std::strlen(topic)),
                                      &message);
                break;
            }
            case 8:
                session.handler_mode = input.Byte() % 4;
                break;
            case 9:
                peer->connect_status = (input.Byte() & 1) ? IOT_E_TCP_CONNECT : IOT_OK;
                tarn_iot_mqtt_connect(client, &options);
                break;
            case 10:
                tarn_iot_mqtt_disconnect(client);
                break;
            case 11: {
                uint8_t pick = input.Byte();
                StartPublish(&session, kFilters[(pick & 0x7F) % kFilterCount], pick >> 7);
                break;
            }
            case 12:
            case 13: {
                uint8_t pick = input.Byte();
                tarn_iot_mqtt_filter filters[kFilterCount];
                size_t count = 0;
                for (size_t i = 0; i < kFilterCount; ++i) {
                    if ((pick & (1u << i)) != 0 || ((pick & 0x1F) == 0 && i == 0)) {
                        filters[count++] = tarn_iot_mqtt_filter{
                            kFilters[i], static_cast<uint16_t>(std::strlen(kFilters[i])),
                            static_cast<uint32_t>(pick >> 7), OnMessage, &session};
                    }
                }
                uint16_t ticket = 0;
                iot_status status = IOT_E_FAIL;
                if (command == 12) {
                    for (size_t i = 0; (pick & 0x40) != 0 && i < count; ++i) {
                        filters[i].message_handler = OnMessageAgain;  // entries of their own
                    }
                    status = tarn_iot_mqtt_subscribe_start(client, filters, count, &ticket);
                } else {
                    status = tarn_iot_mqtt_unsubscribe_start(client, filters, count, &ticket);
                }
                if (status == IOT_OK) {
                    session.tickets.push_back(Held{ticket, command == 12 ? count : 0});
                }
                break;
            }
            case 14: {
                uint8_t pick = input.Byte();
                if (session.tickets.empty()) {
                    break;
                }
                size_t index = (pick & 0x7F) % session.tickets.size();
                if ((pick & 0x80) != 0) {
                    FUZZ_CHECK(tarn_iot_mqtt_release_ticket(
                                   client, session.tickets[index].ticket) == IOT_OK);
                    FUZZ_CHECK(tarn_iot_mqtt_ticket_status(client, session.tickets[index].ticket,
                                                           nullptr, 0, nullptr) == IOT_E_NO_TICKET);
                    session.tickets.erase(session.tickets.begin() +
                                          static_cast<std::ptrdiff_t>(index));
                }
                break;
            }
            case 15: {
                iot_status status = tarn_iot_mqtt_wait_readable(client, 0);
                FUZZ_CHECK(status == IOT_OK || status == IOT_E_NOT_CONNECTED);
                break;
            }
            default: {
                iot_memory::Bytes first = input.Take(input.U16() & 0x0FFF);
                peers.emplace_back(new iot_memory::MemoryNetwork());
                iot_memory::MemoryNetwork* next = peers.back().get();
                next->on_silence = silence_moves_the_clock;
                next->Queue(first);
                iot_network opened{};
                next->Init(&opened);
                if (tarn_iot_mqtt_open_connection(&opened, &options, 3000, nullptr) != IOT_OK) {
                    FUZZ_CHECK(!next->connected());
                    break;
                }
                if (tarn_iot_mqtt_adopt_connection(client, &opened, &options) == IOT_OK) {
                    FUZZ_CHECK(opened.context == nullptr);
                    FUZZ_CHECK(tarn_iot_mqtt_get_state(client) == MQTT_STATE_IDLE);
                    peer = next;
                    session.peer = next;
                    ++session.peer_number;
                }
                break;
            }
        }
        FUZZ_CHECK(tarn_iot_mqtt_get_state(client) <= MQTT_STATE_RECONNECT_WAIT);
        CheckInFlight(session);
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
    // A command whose argument is a piece, as kBytes has (the adoption's first bytes).
    Script& Piece(uint8_t command, const fuzz::Bytes& bytes) {
        seed_.push_back(command);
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
// a reconnection refused for its credentials; operations in flight acknowledged out of order
// with a filter refused, a loss with operations in flight, and a connection opened apart and
// adopted with a message behind its CONNACK.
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
        kDisconnect,
        kPublishStart,
        kSubscribeStart,
        kUnsubscribeStart,
        kTicket,
        kWait,
        kAdopt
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

    // Starts: SUBSCRIBE id 2 (filters 0 and 1), publishes 3 to 5; acknowledged out of order,
    // filter 1 refused, a PUBACK for nothing; the yield that never waits, tickets read and
    // released (the handler starts publishes 6 and 7), an UNSUBSCRIBE (id 8) answered.
    const fuzz::Bytes suback_refused{0x90, 0x04, 0x00, 0x02, 0x01, 0x80};
    const fuzz::Bytes pubacks{0x40, 0x02, 0x00, 0x05, 0x40, 0x02, 0x00, 0x03,
                              0x40, 0x02, 0x77, 0x77, 0x40, 0x02, 0x00, 0x04};
    out.Add("in_flight", Script()
                             .Bytes(connack)
                             .Op(kConnect, 0)
                             .Op(kSubscribeStart, 0x83)
                             .Op(kPublishStart, 0x80)
                             .Op(kPublishStart, 0x82)
                             .Op(kHandlers, 3)
                             .Op(kPublishStart, 0x80)
                             .Op(kWait)
                             .Bytes(Join({Publish(raw, "r", 1, 1, 9), suback_refused, pubacks}))
                             .Op(kYield, 4)
                             .Op(kTicket, 0)
                             .Op(kTicket, 0x80)
                             .Op(kTicket, 0x81)
                             .Op(kUnsubscribeStart, 0x01)
                             .Bytes(fuzz::Bytes{0xB0, 0x02, 0x00, 0x08})
                             .Op(kYield, 5)
                             .Op(kWait)
                             .seed());
    out.Add("loss_in_flight", Script()
                                  .Bytes(connack)
                                  .Op(kConnect, 0)
                                  .Op(kPublishStart, 0x80)
                                  .Op(kSubscribeStart, 0x04)
                                  .Op(kClose)
                                  .Op(kYield, 4)
                                  .Op(kTicket, 1)
                                  .Op(kTime, 30)
                                  .Op(kYield, 4)
                                  .seed());
    out.Add("adopt", Script()
                         .Bytes(connack)
                         .Op(kConnect, 0)
                         .Bytes(suback2)
                         .Op(kSubscribe, 2)
                         .Op(kPublishStart, 0x80)
                         .Piece(kAdopt, Join({fuzz::Bytes{0x20, 0x02, 0x01, 0x00},
                                              Publish(raw, "behind", 0, 0, 0)}))
                         .Op(kYield, 4)
                         .Op(kSubscribeStart, 0x44)
                         .Bytes(fuzz::Bytes{0x90, 0x03, 0x00, 0x04, 0x01})
                         .Op(kYield, 4)
                         .Piece(kAdopt, fuzz::Bytes{0x20, 0x02, 0x00, 0x05})
                         .seed());
}

}  // namespace fuzz

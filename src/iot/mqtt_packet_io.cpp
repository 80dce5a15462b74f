// The client's packets in and out: one packet read whole from the stream (served from large
// reads of the transport; a packet that breaks off is a lost connection), one sent whole (a cut
// one is lost too), the cycle that reads and handles one packet, and the waits for an
// acknowledgement.
#include <algorithm>
#include <cstring>

#include "iot/mqtt_client.h"
#include "iot/mqtt_client_internal.h"
#include "log/report.h"

namespace {

// Where the packet being handled starts: behind the packet a running delivery still reads,
// so that an operation a message handler starts (a QoS 1 publish waiting for its PUBACK)
// reads its packets without overwriting the topic and payload the other handlers get.
unsigned char* packet_start(tarn_iot_mqtt_client* client) {
    return client->read_buf + client->read_base;
}

size_t packet_capacity(const tarn_iot_mqtt_client* client) {
    return client->read_buf_size - client->read_base;
}

// Reads exactly n bytes with the timer; IOT_E_FAIL unless all came.
iot_status read_exactly(tarn_iot_mqtt_client* client, unsigned char* buffer, size_t n,
                        iot_timer* timer) {
    size_t count = 0;
    iot_status status = client->network.ops.read(&client->network, buffer, n, timer, &count);
    if (status != IOT_OK) {
        return status;
    }
    return count == n ? IOT_OK : IOT_E_FAIL;
}

bool has_read_ahead(const tarn_iot_mqtt_client* client) {
    return client->read_ahead_first < client->read_ahead_end;
}

// Moves up to n of the bytes read ahead into out; returns how many.
size_t take_read_ahead(tarn_iot_mqtt_client* client, unsigned char* out, size_t n) {
    size_t count = std::min<size_t>(n, client->read_ahead_end - client->read_ahead_first);
    std::memcpy(out, client->read_ahead + client->read_ahead_first, count);
    client->read_ahead_first += static_cast<uint32_t>(count);
    return count;
}

// Reads exactly n bytes of the packet that has started: those read ahead first, then from
// the transport. A rest shorter than the read-ahead buffer is read together with whatever
// the transport holds behind it (kept for the next packets); a longer one goes straight to
// out. The transport's status when it fails, IOT_E_READ_TIMEOUT when the rest did not come
// before the packet timer ran out.
iot_status read_packet_bytes(tarn_iot_mqtt_client* client, unsigned char* out, size_t n,
                             iot_timer* packet_timer) {
    size_t got = take_read_ahead(client, out, n);
    while (got < n) {
        if (n - got >= TARN_IOT_MQTT_READ_AHEAD) {
            return read_exactly(client, out + got, n - got, packet_timer);
        }
        if (iot_timer_expired(packet_timer)) {
            return IOT_E_READ_TIMEOUT;
        }
        size_t count = 0;
        iot_status status = client->network.ops.read_some(&client->network, client->read_ahead,
                                                          TARN_IOT_MQTT_READ_AHEAD, &count);
        if (status == IOT_E_READ_TIMEOUT) {
            continue;  // nothing for a while: the packet timer decides
        }
        if (status != IOT_OK) {
            return status;
        }
        client->transport_may_hold = 1;
        client->read_ahead_first = 0;
        client->read_ahead_end =
            static_cast<uint32_t>(std::min<size_t>(count, TARN_IOT_MQTT_READ_AHEAD));
        got += take_read_ahead(client, out + got, n - got);
    }
    return IOT_OK;
}

// A packet that had started, coming in or going out, did not come to its end: the connection
// is lost from here on.
iot_status broke_off(tarn_iot_mqtt_client* client, iot_status status, uint32_t cause) {
    client->stream_lost = 1;
    mqtt_note_loss(client, cause, status);
    IOT_REPORT_ERROR_TO(client->reporter, "packet broke off (status %d, %s), connection given up",
                        status, iot_status_name(status));
    return status;
}

// Why the rest of a packet that had started did not come: the transport failed (or the peer
// closed), or it stalled.
uint32_t rest_loss(const tarn_iot_mqtt_client* client, iot_status status) {
    if (status == IOT_E_READ_TIMEOUT || status == IOT_E_FAIL) {
        return MQTT_LOSS_PACKET_BROKE_OFF;
    }
    return mqtt_read_loss(client);
}

// A packet whose rest is not there yet: it waits for the next read, unless it has stalled past
// packet_timeout_ms from its first byte.
iot_status still_coming(tarn_iot_mqtt_client* client) {
    if (iot_timer_expired(&client->partial_timer)) {
        return broke_off(client, IOT_E_READ_TIMEOUT, MQTT_LOSS_PACKET_BROKE_OFF);
    }
    return IOT_ST_NOTHING_TO_READ;
}

// Up to n bytes of the packet that has started into out, those read ahead first. wait: all n
// (*got = n) within the packet timer, or the failure (IOT_E_READ_TIMEOUT when it ran out).
// Otherwise only what is there now, taken from the transport with a timer that has run out so
// that nothing waits: *got may be less than n with IOT_OK; a failure of the transport is
// returned when no byte came before it (the bytes before it are used first).
iot_status gather(tarn_iot_mqtt_client* client, unsigned char* out, size_t n, size_t* got,
                  bool wait) {
    if (wait) {
        iot_status status = read_packet_bytes(client, out, n, &client->partial_timer);
        *got = status == IOT_OK ? n : 0;
        return status;
    }
    *got = take_read_ahead(client, out, n);
    while (*got < n) {
        // A long rest goes straight to out; a short one is read with what follows it.
        bool direct = n - *got >= TARN_IOT_MQTT_READ_AHEAD;
        unsigned char* into = direct ? out + *got : client->read_ahead;
        size_t want = direct ? n - *got : TARN_IOT_MQTT_READ_AHEAD;
        const iot_timer now{};
        iot_timer ran_out = now;
        size_t count = 0;
        iot_status status =
            client->network.ops.read(&client->network, into, want, &ran_out, &count);
        count = std::min(count, want);
        if (count > 0) {
            client->transport_may_hold = 1;
            if (direct) {
                *got += count;
            } else {
                client->read_ahead_first = 0;
                client->read_ahead_end = static_cast<uint32_t>(count);
                *got += take_read_ahead(client, out + *got, n - *got);
            }
        }
        // Bytes that came before the stream ended are used; the next read tells of its end.
        if (count == 0 && status != IOT_OK && status != IOT_E_READ_TIMEOUT &&
            status != IOT_E_NOTHING_READ) {
            return status;
        }
        if (count == 0) {
            client->transport_may_hold = 0;  // it was asked, and had nothing more
            break;
        }
    }
    return IOT_OK;
}

// Reads on with the packet whose first byte came (client->partial_*): its remaining length,
// then its body into the read buffer behind read_base, or, when it cannot fit, away in
// buffer-sized steps (IOT_E_RX_LENGTH once all of it is gone). Without wait, a packet whose
// rest is not there yet stays where it is for the next read (IOT_ST_NOTHING_TO_READ) until
// packet_timeout_ms from its first byte have passed. Every way the packet breaks off (a failed
// read, a stall, a malformed remaining length) loses the connection.
iot_status read_started_packet(tarn_iot_mqtt_client* client, bool wait) {
    size_t got = 0;
    iot_status status = IOT_OK;
    unsigned char* start = packet_start(client);
    if (client->partial_phase == MQTT_PARTIAL_LENGTH) {
        // The remaining length's bytes, one at a time up to the first without bit 7 (at most
        // four; the codec refuses a fourth that still has it).
        uint8_t& have = client->partial_head_len;
        while (have == 1 || ((client->partial_head[have - 1] & MQTT_LENGTH_CONTINUES) != 0 &&
                             have <= MQTT_LENGTH_MAX_BYTES)) {
            status = gather(client, client->partial_head + have, 1, &got, wait);
            if (status != IOT_OK) {
                return broke_off(client, status, rest_loss(client, status));
            }
            if (got == 0) {
                return still_coming(client);
            }
            ++have;
        }
        uint32_t remaining_length = 0;
        size_t used = 0;
        status = mqtt_get_remaining_length(client->partial_head + 1, have - 1u, &remaining_length,
                                           &used);
        if (status != IOT_OK) {
            return broke_off(client, status, MQTT_LOSS_PROTOCOL);  // nothing tells where it ends
        }
        client->partial_length = remaining_length;
        client->partial_have = 0;
        if (mqtt_packet_size(remaining_length) > packet_capacity(client)) {
            client->partial_phase = MQTT_PARTIAL_DRAIN;
        } else {
            start[0] = client->partial_head[0];
            size_t header_len = 1 + mqtt_put_remaining_length(start + 1, remaining_length);
            client->read_buf_used =
                client->read_base + static_cast<uint32_t>(header_len + remaining_length);
            client->partial_phase = MQTT_PARTIAL_BODY;
        }
    }
    if (client->partial_phase == MQTT_PARTIAL_DRAIN) {
        // Too big for what is left of the read buffer: read it away in buffer-sized steps.
        unsigned char scratch[256];
        size_t capacity = packet_capacity(client);
        unsigned char* sink = capacity >= sizeof(scratch) ? start : scratch;
        size_t sink_size = capacity >= sizeof(scratch) ? capacity : sizeof(scratch);
        while (client->partial_have < client->partial_length) {
            size_t step =
                std::min<size_t>(client->partial_length - client->partial_have, sink_size);
            if (sink == start) {
                client->read_buf_used = std::max(client->read_buf_used,
                                                 client->read_base + static_cast<uint32_t>(step));
            }
            status = gather(client, sink, step, &got, wait);
            client->partial_have += static_cast<uint32_t>(got);
            if (status != IOT_OK) {
                return broke_off(client, status, rest_loss(client, status));
            }
            if (got < step) {
                return still_coming(client);
            }
        }
        client->partial_phase = MQTT_PARTIAL_NONE;
        IOT_REPORT_ERROR_TO(client->reporter, "packet too long for the read buffer, dropped");
        return IOT_E_RX_LENGTH;
    }
    // The body, behind the header as the read buffer holds it (its length in the fewest bytes).
    unsigned char length_field[MQTT_LENGTH_MAX_BYTES];
    size_t header_len = 1 + mqtt_put_remaining_length(length_field, client->partial_length);
    while (client->partial_have < client->partial_length) {
        status = gather(client, start + header_len + client->partial_have,
                        client->partial_length - client->partial_have, &got, wait);
        client->partial_have += static_cast<uint32_t>(got);
        if (status != IOT_OK) {
            return broke_off(client, status, rest_loss(client, status));
        }
        if (got == 0) {
            return still_coming(client);
        }
    }
    client->partial_phase = MQTT_PARTIAL_NONE;
    return IOT_OK;
}

// Waits for the acknowledgement of the given type that carries packet_id (any CONNACK); an
// acknowledgement of an earlier, timed-out request is skipped. A CONNACK's refusal is its
// status (-36 ... -41); for a SUBACK, *refused (when given) tells whether the broker refused
// the filter.
iot_status wait_for_ack(tarn_iot_mqtt_client* client, uint32_t packet_type, uint16_t packet_id,
                        iot_timer* timer, bool* refused) {
    for (;;) {
        iot_status status = mqtt_wait_for(client, packet_type, timer);
        if (status != IOT_OK) {
            return status;
        }
        uint16_t acked_id = 0;
        if (packet_type == MQTT_CONNACK) {
            iot_status connack_status = IOT_E_FAIL;
            status =
                mqtt_get_connack(&connack_status, packet_start(client), packet_capacity(client));
            if (status != IOT_OK || connack_status == IOT_ST_CONNACK_ACCEPTED) {
                return status;
            }
            return connack_status;
        }
        if (packet_type == MQTT_SUBACK) {
            uint32_t count = 0;
            uint32_t granted[2] = {0, 0};
            status = mqtt_get_suback(&acked_id, &count, granted, packet_start(client),
                                     packet_capacity(client));
            if (refused != nullptr) {
                *refused = count > 0 && granted[0] == MQTT_SUBACK_FAILURE;
            }
        } else {
            uint8_t type = 0;
            uint8_t dup = 0;
            status =
                mqtt_get_ack(&type, &dup, &acked_id, packet_start(client), packet_capacity(client));
        }
        if (status != IOT_OK || acked_id == packet_id) {
            return status;
        }
    }
}

}  // namespace

bool mqtt_connection_failed(const tarn_iot_mqtt_client* client, iot_status status) {
    return client->stream_lost != 0 || status == IOT_E_READ || status == IOT_E_READ_TIMEOUT ||
           status == IOT_E_WRITE_TIMEOUT || status == IOT_E_WRITE;
}

iot_status mqtt_send_packet(tarn_iot_mqtt_client* client, size_t length, iot_timer* timer) {
    if (length >= client->write_buf_size) {
        return IOT_E_TX_BUFFER_SMALL;
    }
    if (client->send_cut) {
        return IOT_E_WRITE;
    }
    size_t sent = 0;
    iot_status status = IOT_OK;
    while (sent < length && !iot_timer_expired(timer)) {
        size_t count = 0;
        status = client->network.ops.write(&client->network, client->write_buf + sent,
                                           length - sent, timer, &count);
        sent += std::min(count, length - sent);
        if (status != IOT_OK) {
            break;
        }
    }
    if (sent == length) {
        return IOT_OK;
    }
    if (sent == 0) {
        return IOT_E_FAIL;  // nothing of it went out: the stream is still in step
    }
    // The broker reads its next packet from inside this one: nothing can mend that but a new
    // connection.
    client->send_cut = 1;
    return broke_off(client, status != IOT_OK ? status : IOT_E_WRITE_TIMEOUT,
                     MQTT_LOSS_WRITE_FAILED);
}

iot_status mqtt_read_packet(tarn_iot_mqtt_client* client, iot_timer* timer, uint32_t* packet_type,
                            bool wait) {
    if (client->stream_lost) {
        return IOT_E_READ;
    }
    if (client->partial_phase == MQTT_PARTIAL_NONE) {
        // Only what earlier packets occupied needs clearing: every reader sees the same bytes.
        if (client->read_buf_used > client->read_base) {
            std::memset(client->read_buf + client->read_base, 0,
                        client->read_buf_used - client->read_base);
        }
        client->read_buf_used = client->read_base;
        // A packet has started as soon as its first byte came: read ahead, or within the
        // caller's timer. Every packet has a length byte behind it.
        unsigned char first_byte = 0;
        if (has_read_ahead(client)) {
            take_read_ahead(client, &first_byte, 1);
        } else {
            size_t count = 0;
            iot_status first =
                client->network.ops.read(&client->network, &first_byte, 1, timer, &count);
            if (first == IOT_E_READ_TIMEOUT || first == IOT_E_NOTHING_READ) {
                client->transport_may_hold = 0;  // it was asked, and had nothing
                return IOT_ST_NOTHING_TO_READ;
            }
            if (first != IOT_OK) {
                if (first == IOT_E_READ) {
                    mqtt_note_loss(client, mqtt_read_loss(client), first);
                }
                return first;
            }
            client->transport_may_hold = 1;
        }
        client->partial_head[0] = first_byte;
        client->partial_head_len = 1;
        client->partial_phase = MQTT_PARTIAL_LENGTH;
        iot_timer_start_ms(&client->partial_timer, client->packet_timeout_ms);
    }
    iot_status status = read_started_packet(client, wait);
    if (status != IOT_OK) {
        return status;
    }
    *packet_type = mqtt_packet_type(packet_start(client)[0]);
    return IOT_OK;
}

iot_status mqtt_cycle(tarn_iot_mqtt_client* client, iot_timer* timer, uint32_t* packet_type,
                      bool wait) {
    if (client == nullptr || timer == nullptr || packet_type == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t type = 0;
    iot_status status = mqtt_read_packet(client, timer, &type, wait);
    if (status == IOT_ST_NOTHING_TO_READ) {
        return IOT_OK;
    }
    if (status != IOT_OK) {
        return status;
    }
    *packet_type = type;
    switch (type) {
        case MQTT_PUBACK:
        case MQTT_SUBACK:
        case MQTT_UNSUBACK:
            // It settles the operation in flight it answers; it stays in the read buffer for a
            // blocking operation that waits for it there (a resubscription's SUBACK).
            mqtt_in_flight_acknowledge(client, type, packet_start(client), packet_capacity(client));
            return IOT_OK;
        case MQTT_CONNACK:
        case MQTT_PUBREC:
        case MQTT_PUBCOMP:
            return IOT_OK;
        case MQTT_PUBLISH: {
            iot_timer publish_timer;
            iot_timer_start_ms(&publish_timer, client->packet_timeout_ms);
            return mqtt_handle_publish(client, &publish_timer);
        }
        case MQTT_PINGRESP:
            client->ping_outstanding = 0;
            iot_timer_start_s(&client->keep_alive_timer, client->keep_alive_s);
            return IOT_OK;
        default:
            return IOT_E_UNEXPECTED_PACKET;
    }
}

iot_status mqtt_wait_for(tarn_iot_mqtt_client* client, uint32_t packet_type, iot_timer* timer) {
    if (client == nullptr || timer == nullptr) {
        return IOT_E_NULL_ARG;
    }
    for (;;) {
        if (iot_timer_expired(timer)) {
            return IOT_E_WAIT_TIMEOUT;
        }
        uint32_t type = 0;
        iot_status status = mqtt_cycle(client, timer, &type, true);
        // A broken connection ends the wait at once instead of spinning until the time-out, and
        // the rest of a packet that broke off is never read as a packet of its own.
        if (status == IOT_E_NOT_CONNECTED || mqtt_connection_failed(client, status)) {
            return status;
        }
        if (status == IOT_OK && type == packet_type) {
            return IOT_OK;
        }
    }
}

iot_status mqtt_handle_publish(tarn_iot_mqtt_client* client, iot_timer* timer) {
    tarn_iot_mqtt_message message{};
    const char* topic = nullptr;
    uint16_t topic_len = 0;
    iot_status status = mqtt_get_publish(
        &message.dup, &message.qos, &message.retained, &message.packet_id, &topic, &topic_len,
        &message.payload, &message.payload_len, packet_start(client), packet_capacity(client));
    if (status != IOT_OK) {
        return status;
    }
    if (message.qos > 1) {
        IOT_REPORT_ERROR_TO(client->reporter, "QoS 2 PUBLISH not supported, dropped");
        return IOT_E_UNEXPECTED_PACKET;
    }
    if (message.qos == 1) {
        size_t length = 0;
        status =
            mqtt_put_puback(client->write_buf, client->write_buf_size, message.packet_id, &length);
        if (status == IOT_OK) {
            status = mqtt_send_packet(client, length, timer);
        }
        if (status != IOT_OK) {
            return status;
        }
    }
    return mqtt_deliver(client, topic, topic_len, &message);
}

iot_status mqtt_send_and_wait(tarn_iot_mqtt_client* client, iot_status built, size_t length,
                              uint32_t ack_type, uint16_t packet_id, bool* refused) {
    if (built != IOT_OK) {
        return built;
    }
    iot_timer timer;
    iot_timer_start_ms(&timer, client->command_timeout_ms);
    iot_status status = mqtt_send_packet(client, length, &timer);
    if (status != IOT_OK || ack_type == 0) {
        return status;
    }
    return wait_for_ack(client, ack_type, packet_id, &timer, refused);
}

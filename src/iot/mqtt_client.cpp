#include "iot/mqtt_client.h"

#include <algorithm>
#include <cstring>

#include "iot/mqtt_client_internal.h"
#include "log/report.h"

const tarn_iot_mqtt_init_params tarn_iot_mqtt_init_params_default = {
    1,       nullptr, 0,       2000,    20000,   5000,    nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, iot_socket_network_init,
};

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

// The one step of connect, subscribe, unsubscribe and publish: the packet its codec function
// built into the write buffer (built: that function's status, length: the packet's) goes out,
// then the acknowledgement of ack_type that carries packet_id is awaited (none for ack_type 0,
// a QoS 0 PUBLISH), both within command_timeout_ms. The first failure is the result: the
// build's, the send's, the wait's, or a CONNACK's refusal; *refused as for wait_for_ack.
iot_status send_and_wait(tarn_iot_mqtt_client* client, iot_status built, size_t length,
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

// SUBSCRIBE for one filter and its SUBACK; a refusal by the broker is a failure.
iot_status subscribe_once(tarn_iot_mqtt_client* client, const char* topic_filter,
                          uint16_t filter_len, uint32_t qos) {
    uint16_t packet_id = mqtt_next_packet_id(client);
    size_t length = 0;
    iot_status built = mqtt_put_subscribe(client->write_buf, client->write_buf_size, packet_id,
                                          topic_filter, filter_len, qos, &length);
    bool refused = false;
    iot_status status = send_and_wait(client, built, length, MQTT_SUBACK, packet_id, &refused);
    if (status != IOT_OK) {
        return status;
    }
    if (refused) {
        IOT_REPORT_ERROR("subscription refused by the broker");
        return IOT_E_FAIL;
    }
    return IOT_OK;
}

bool same_filter(const tarn_iot_mqtt_subscription& entry, const char* topic_filter,
                 uint16_t filter_len) {
    return entry.topic_filter != nullptr && entry.filter_len == filter_len &&
           std::memcmp(entry.topic_filter, topic_filter, filter_len) == 0;
}

bool has_wildcard(const char* topic_filter, uint16_t filter_len) {
    return std::memchr(topic_filter, '+', filter_len) != nullptr ||
           std::memchr(topic_filter, '#', filter_len) != nullptr;
}

// FNV-1a over the bytes, reduced to a slot of the filter index.
size_t filter_slot(const char* text, uint16_t length) {
    uint32_t hash = 2166136261u;
    for (uint16_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<unsigned char>(text[i])) * 16777619u;
    }
    return hash & (TARN_IOT_MQTT_FILTER_SLOTS - 1);
}

bool entry_matches(const tarn_iot_mqtt_subscription& entry, const char* topic, uint16_t topic_len) {
    if (entry.topic_filter == nullptr || entry.message_handler == nullptr) {
        return false;
    }
    bool exact =
        entry.filter_len == topic_len && std::memcmp(entry.topic_filter, topic, topic_len) == 0;
    return exact || mqtt_topic_matches(entry.topic_filter, entry.filter_len, topic, topic_len);
}

// The checks shared by publish, subscribe and unsubscribe, in their order, then the move into
// the operation's state; *previous_state receives the state to move back to.
iot_status enter_operation(tarn_iot_mqtt_client* client, uint32_t operation_state,
                           uint32_t* previous_state) {
    if (!mqtt_counts_as_connected(client->state)) {
        return IOT_E_NOT_CONNECTED;
    }
    if (client->state != MQTT_STATE_IDLE && client->state != MQTT_STATE_DELIVERING) {
        return IOT_E_BAD_STATE;
    }
    *previous_state = client->state;
    return mqtt_change_state(client, *previous_state, operation_state);
}

// Moves back from an operation state; a failed move turns success into IOT_E_STATE_CHANGED.
iot_status leave_operation(tarn_iot_mqtt_client* client, uint32_t operation_state,
                           uint32_t previous_state, iot_status status) {
    iot_status moved = mqtt_change_state(client, operation_state, previous_state);
    if (status == IOT_OK && moved != IOT_OK) {
        return IOT_E_STATE_CHANGED;
    }
    return status;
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
        client->read_ahead_first = 0;
        client->read_ahead_end =
            static_cast<uint32_t>(std::min<size_t>(count, TARN_IOT_MQTT_READ_AHEAD));
        got += take_read_ahead(client, out + got, n - got);
    }
    return IOT_OK;
}

// A packet that had started, coming in or going out, did not come to its end: the connection
// is lost from here on.
iot_status broke_off(tarn_iot_mqtt_client* client, iot_status status) {
    client->stream_lost = 1;
    IOT_REPORT_ERROR("packet broke off (status %d, %s), connection given up", status,
                     iot_status_name(status));
    return status;
}

}  // namespace

bool mqtt_counts_as_connected(uint32_t state) {
    return state >= MQTT_STATE_IDLE && state <= MQTT_STATE_DELIVERING;
}

bool mqtt_connection_failed(const tarn_iot_mqtt_client* client, iot_status status) {
    return client->stream_lost != 0 || status == IOT_E_READ || status == IOT_E_READ_TIMEOUT ||
           status == IOT_E_WRITE_TIMEOUT || status == IOT_E_WRITE;
}

// ---- state and identifiers -------------------------------------------------------------------

iot_status mqtt_change_state(tarn_iot_mqtt_client* client, uint32_t expected, uint32_t new_state) {
    if (client->state != expected) {
        return IOT_E_STATE_CHANGED;
    }
    client->state = new_state;
    return IOT_OK;
}

uint16_t mqtt_next_packet_id(tarn_iot_mqtt_client* client) {
    client->last_packet_id =
        client->last_packet_id == 65535 ? 1 : static_cast<uint16_t>(client->last_packet_id + 1);
    return client->last_packet_id;
}

// ---- packets in and out ----------------------------------------------------------------------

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
    return broke_off(client, status != IOT_OK ? status : IOT_E_WRITE_TIMEOUT);
}

iot_status mqtt_read_packet(tarn_iot_mqtt_client* client, iot_timer* timer, uint32_t* packet_type) {
    if (client->stream_lost) {
        return IOT_E_READ;
    }
    iot_timer packet_timer;
    iot_timer_start_ms(&packet_timer, client->packet_timeout_ms);
    // Only what earlier packets occupied needs clearing: every reader sees the same bytes.
    if (client->read_buf_used > client->read_base) {
        std::memset(client->read_buf + client->read_base, 0,
                    client->read_buf_used - client->read_base);
    }
    client->read_buf_used = client->read_base;

    // A packet has started as soon as its first byte came: read ahead, or within the
    // caller's timer. Every packet has a length byte behind it.
    unsigned char head[5] = {0, 0, 0, 0, 0};
    if (has_read_ahead(client)) {
        take_read_ahead(client, head, 1);
    } else {
        size_t count = 0;
        iot_status first = client->network.ops.read(&client->network, head, 1, timer, &count);
        if (first == IOT_E_READ_TIMEOUT || first == IOT_E_NOTHING_READ) {
            return IOT_ST_NOTHING_TO_READ;
        }
        if (first != IOT_OK) {
            return first;
        }
    }
    iot_status status = read_packet_bytes(client, head + 1, 1, &packet_timer);
    if (status != IOT_OK) {
        return broke_off(client, status);
    }

    // The remaining length's bytes, one at a time up to the first without bit 7 (at most four;
    // the codec refuses a fourth that still has it).
    size_t length_bytes = 1;
    while ((head[length_bytes] & MQTT_LENGTH_CONTINUES) != 0 &&
           length_bytes < MQTT_LENGTH_MAX_BYTES) {
        ++length_bytes;
        status = read_packet_bytes(client, head + length_bytes, 1, &packet_timer);
        if (status != IOT_OK) {
            return broke_off(client, status);
        }
    }
    uint32_t remaining_length = 0;
    size_t used = 0;
    status = mqtt_get_remaining_length(head + 1, length_bytes, &remaining_length, &used);
    if (status != IOT_OK) {
        return broke_off(client, status);  // nothing tells where this packet ends
    }

    unsigned char* start = packet_start(client);
    size_t capacity = packet_capacity(client);
    if (mqtt_packet_size(remaining_length) > capacity) {
        // Too big for what is left of the read buffer: read it away in buffer-sized steps.
        unsigned char scratch[256];
        unsigned char* sink = capacity >= sizeof(scratch) ? start : scratch;
        size_t sink_size = capacity >= sizeof(scratch) ? capacity : sizeof(scratch);
        size_t left = remaining_length;
        while (left > 0) {
            size_t step = std::min(left, sink_size);
            if (sink == start) {
                client->read_buf_used = std::max(client->read_buf_used,
                                                 client->read_base + static_cast<uint32_t>(step));
            }
            status = read_packet_bytes(client, sink, step, &packet_timer);
            if (status != IOT_OK) {
                return broke_off(client, status);
            }
            left -= step;
        }
        IOT_REPORT_ERROR("packet too long for the read buffer, dropped");
        return IOT_E_RX_LENGTH;
    }

    start[0] = head[0];
    size_t header_len = 1 + mqtt_put_remaining_length(start + 1, remaining_length);
    client->read_buf_used =
        client->read_base + static_cast<uint32_t>(header_len + remaining_length);
    if (remaining_length > 0) {
        status = read_packet_bytes(client, start + header_len, remaining_length, &packet_timer);
        if (status != IOT_OK) {
            return broke_off(client, status);
        }
    }
    *packet_type = mqtt_packet_type(start[0]);
    return IOT_OK;
}

iot_status mqtt_cycle(tarn_iot_mqtt_client* client, iot_timer* timer, uint32_t* packet_type) {
    if (client == nullptr || timer == nullptr || packet_type == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t type = 0;
    iot_status status = mqtt_read_packet(client, timer, &type);
    if (status == IOT_ST_NOTHING_TO_READ) {
        return IOT_OK;
    }
    if (status != IOT_OK) {
        return status;
    }
    *packet_type = type;
    switch (type) {
        case MQTT_CONNACK:
        case MQTT_PUBACK:
        case MQTT_PUBREC:
        case MQTT_PUBCOMP:
        case MQTT_SUBACK:
        case MQTT_UNSUBACK:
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
        iot_status status = mqtt_cycle(client, timer, &type);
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
        IOT_REPORT_ERROR("QoS 2 PUBLISH not supported, dropped");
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

bool mqtt_topic_matches(const char* filter, uint16_t filter_len, const char* topic,
                        uint16_t topic_len) {
    if (filter == nullptr || topic == nullptr) {
        return false;
    }
    if (filter_len == 0 || topic_len == 0) {
        return filter_len == 0 && topic_len == 0;
    }
    size_t filter_pos = 0;
    size_t topic_pos = 0;
    while (topic_pos < topic_len) {
        char filter_char = filter[filter_pos];
        char topic_char = topic[topic_pos];
        if (topic_char == '/' && filter_char != '/') {
            return false;
        }
        if (filter_char == '+') {
            while (topic_pos + 1 < topic_len && topic[topic_pos + 1] != '/') {
                ++topic_pos;
            }
        } else if (filter_char == '#') {
            topic_pos = topic_len - 1;
        } else if (filter_char != topic_char) {
            return false;
        }
        ++filter_pos;
        ++topic_pos;
        if (filter_pos == filter_len) {
            break;
        }
    }
    return topic_pos == topic_len && filter_pos == filter_len;
}

void mqtt_index_entry(tarn_iot_mqtt_client* client, size_t index) {
    const tarn_iot_mqtt_subscription& entry = client->subscriptions[index];
    if (has_wildcard(entry.topic_filter, entry.filter_len)) {
        client->wildcard_entries[client->wildcard_count++] = static_cast<uint16_t>(index);
        return;
    }
    size_t slot = filter_slot(entry.topic_filter, entry.filter_len);
    while (client->filter_index[slot] != 0) {
        slot = (slot + 1) & (TARN_IOT_MQTT_FILTER_SLOTS - 1);
    }
    client->filter_index[slot] = static_cast<uint16_t>(index + 1);
}

void mqtt_index_subscriptions(tarn_iot_mqtt_client* client) {
    std::memset(client->filter_index, 0, sizeof(client->filter_index));
    client->wildcard_count = 0;
    for (size_t index = 0; index < TARN_IOT_MQTT_MAX_SUBSCRIPTIONS; ++index) {
        if (client->subscriptions[index].topic_filter != nullptr) {
            mqtt_index_entry(client, index);
        }
    }
}

iot_status mqtt_deliver(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                        tarn_iot_mqtt_message* message) {
    if (topic == nullptr) {
        return IOT_E_NULL_ARG;
    }
    // The matching entries first (a plain filter can only equal the topic), in table order.
    uint16_t matches[TARN_IOT_MQTT_MAX_SUBSCRIPTIONS];
    size_t found = 0;
    for (size_t slot = filter_slot(topic, topic_len); client->filter_index[slot] != 0;
         slot = (slot + 1) & (TARN_IOT_MQTT_FILTER_SLOTS - 1)) {
        uint16_t index = static_cast<uint16_t>(client->filter_index[slot] - 1);
        if (entry_matches(client->subscriptions[index], topic, topic_len)) {
            matches[found++] = index;
        }
    }
    for (uint16_t i = 0; i < client->wildcard_count; ++i) {
        uint16_t index = client->wildcard_entries[i];
        if (entry_matches(client->subscriptions[index], topic, topic_len)) {
            matches[found++] = index;
        }
    }
    std::sort(matches, matches + found);

    uint32_t previous_state = client->state;
    client->state = MQTT_STATE_DELIVERING;
    // Packets read while the handlers run go behind this one.
    uint32_t previous_base = client->read_base;
    client->read_base = client->read_buf_used;
    for (size_t i = 0; i < found; ++i) {
        // A handler may have unsubscribed an entry found above: it must still match.
        const tarn_iot_mqtt_subscription& entry = client->subscriptions[matches[i]];
        if (entry_matches(entry, topic, topic_len)) {
            entry.message_handler(client, topic, topic_len, message, entry.handler_data);
        }
    }
    client->read_base = previous_base;
    if (client->state != MQTT_STATE_DELIVERING) {
        return IOT_E_STATE_CHANGED;
    }
    client->state = previous_state;
    return IOT_OK;
}

// ---- connect and disconnect ------------------------------------------------------------------

iot_status mqtt_connect_once(tarn_iot_mqtt_client* client,
                             const tarn_iot_mqtt_connect_params* options) {
    if (options != nullptr) {
        client->connect_options = *options;
    }
    // The transport's connect lets go of a socket left from an earlier connection itself.
    iot_status status = client->network.ops.connect(&client->network, nullptr);
    if (status != IOT_OK) {
        return status;
    }
    client->read_base = 0;
    client->read_ahead_first = 0;
    client->read_ahead_end = 0;
    client->stream_lost = 0;
    client->send_cut = 0;
    client->keep_alive_s = client->connect_options.keep_alive_s;
    size_t length = 0;
    iot_status built = mqtt_put_connect(client->write_buf, client->write_buf_size,
                                        &client->connect_options, &length);
    status = send_and_wait(client, built, length, MQTT_CONNACK, 0, nullptr);
    if (status != IOT_OK) {
        return status;
    }
    client->ping_outstanding = 0;
    iot_timer_start_s(&client->keep_alive_timer, client->keep_alive_s);
    return IOT_OK;
}

iot_status mqtt_disconnect_once(tarn_iot_mqtt_client* client) {
    size_t length = 0;
    iot_status status =
        mqtt_put_empty(client->write_buf, client->write_buf_size, MQTT_DISCONNECT, &length);
    if (status != IOT_OK) {
        return status;
    }
    iot_timer timer;
    iot_timer_start_ms(&timer, client->command_timeout_ms);
    // On a broken connection the DISCONNECT cannot go out; closing matters more.
    (void)mqtt_send_packet(client, length, &timer);
    return client->network.ops.disconnect(&client->network) == IOT_OK ? IOT_OK : IOT_E_FAIL;
}

// ---- public operations -----------------------------------------------------------------------

iot_status tarn_iot_mqtt_init(tarn_iot_mqtt_client* client,
                              const tarn_iot_mqtt_init_params* params) {
    if (client == nullptr || params == nullptr) {
        return IOT_E_NULL_ARG;
    }
    bool handed = params->network != nullptr;
    if (handed ? params->network->context == nullptr
               : params->network_init == nullptr || params->host == nullptr || params->port == 0) {
        return IOT_E_NULL_ARG;
    }
    if (client->network.context != nullptr) {
        client->network.ops.destroy(&client->network);
        client->network.context = nullptr;
    }
    std::memset(client->subscriptions, 0, sizeof(client->subscriptions));
    mqtt_index_subscriptions(client);
    client->packet_timeout_ms = params->packet_timeout_ms;
    client->command_timeout_ms = params->command_timeout_ms;
    client->disconnect_handler = params->disconnect_handler;
    client->disconnect_handler_data = params->disconnect_handler_data;
    client->reconnecting_handler = params->reconnecting_handler;
    client->reconnecting_handler_data = params->reconnecting_handler_data;
    client->reconnected_handler = params->reconnected_handler;
    client->reconnected_handler_data = params->reconnected_handler_data;
    client->auto_reconnect = params->auto_reconnect;
    client->write_buf_size = TARN_IOT_MQTT_BUFFER_SIZE;
    client->read_buf_size = TARN_IOT_MQTT_BUFFER_SIZE;
    client->read_buf_used = client->read_buf_size;  // contents unknown: clear all once
    client->read_base = 0;
    client->read_ahead_first = 0;
    client->read_ahead_end = 0;
    client->stream_lost = 0;
    client->send_cut = 0;
    client->last_packet_id = 1;
    client->ping_outstanding = 0;
    client->keep_alive_s = 0;
    client->reconnect_wait_ms = 0;
    client->connect_options = tarn_iot_mqtt_connect_params_default;
    iot_status status = IOT_OK;
    if (handed) {
        client->network = *params->network;
        params->network->context = nullptr;  // the client's now
    } else {
        status = params->network_init(&client->network, params->host, params->port,
                                      params->network_timeout_ms);
    }
    if (status != IOT_OK) {
        client->state = MQTT_STATE_UNUSED;
        return status;
    }
    client->keep_alive_timer = iot_timer{0, 0};
    client->reconnect_timer = iot_timer{0, 0};
    client->state = MQTT_STATE_READY;
    return IOT_OK;
}

iot_status tarn_iot_mqtt_destroy(tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (client->network.context != nullptr) {
        client->network.ops.destroy(&client->network);
        client->network.context = nullptr;
    }
    client->state = MQTT_STATE_UNUSED;
    return IOT_OK;
}

bool tarn_iot_mqtt_is_client_connected(const tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        IOT_REPORT_WARN(" Client is null! ");
        return false;
    }
    return mqtt_counts_as_connected(client->state);
}

uint32_t tarn_iot_mqtt_get_state(const tarn_iot_mqtt_client* client) {
    return client == nullptr ? static_cast<uint32_t>(MQTT_STATE_UNUSED) : client->state;
}

iot_status tarn_iot_mqtt_set_auto_reconnect(tarn_iot_mqtt_client* client, bool enabled) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    client->auto_reconnect = enabled ? 1 : 0;
    return IOT_OK;
}

iot_status tarn_iot_mqtt_connect(tarn_iot_mqtt_client* client,
                                 const tarn_iot_mqtt_connect_params* options) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t state = client->state;
    if (state != MQTT_STATE_READY && state != MQTT_STATE_LOST && state != MQTT_STATE_CLOSED &&
        state != MQTT_STATE_RECONNECT_WAIT) {
        return IOT_E_ALREADY_CONNECTED;
    }
    client->state = MQTT_STATE_CONNECTING;
    iot_status status = mqtt_connect_once(client, options);
    if (status == IOT_OK) {
        mqtt_change_state(client, MQTT_STATE_CONNECTING, MQTT_STATE_IDLE);
    } else {
        client->network.ops.disconnect(&client->network);
        mqtt_change_state(client, MQTT_STATE_CONNECTING, MQTT_STATE_LOST);
    }
    return status;
}

iot_status tarn_iot_mqtt_disconnect(tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (!mqtt_counts_as_connected(client->state)) {
        return IOT_E_NOT_CONNECTED;
    }
    uint32_t previous_state = client->state;
    client->state = MQTT_STATE_DISCONNECTING;
    iot_status status = mqtt_disconnect_once(client);
    client->state = status == IOT_OK ? static_cast<uint32_t>(MQTT_STATE_CLOSED) : previous_state;
    return status;
}

iot_status tarn_iot_mqtt_publish(tarn_iot_mqtt_client* client, const char* topic,
                                 uint16_t topic_len, tarn_iot_mqtt_message* message) {
    if (client == nullptr || topic == nullptr || message == nullptr || topic_len == 0) {
        return IOT_E_NULL_ARG;
    }
    if (message->qos > 1) {
        IOT_REPORT_ERROR("QoS 2 is not supported");
        return IOT_E_FAIL;
    }
    uint32_t previous_state = MQTT_STATE_IDLE;
    iot_status status = enter_operation(client, MQTT_STATE_PUBLISHING, &previous_state);
    if (status != IOT_OK) {
        return status;
    }

    uint16_t packet_id = 0;
    if (message->qos == 1) {
        packet_id = mqtt_next_packet_id(client);
        message->packet_id = packet_id;
    }
    size_t length = 0;
    iot_status built = mqtt_put_publish(client->write_buf, client->write_buf_size, message->qos,
                                        message->retained, packet_id, topic, topic_len,
                                        message->payload, message->payload_len, &length);
    status = send_and_wait(client, built, length, message->qos == 1 ? MQTT_PUBACK : 0, packet_id,
                           nullptr);
    return leave_operation(client, MQTT_STATE_PUBLISHING, previous_state, status);
}

iot_status tarn_iot_mqtt_subscribe(tarn_iot_mqtt_client* client, const char* topic_filter,
                                   uint16_t filter_len, uint32_t qos,
                                   tarn_iot_mqtt_message_handler handler, void* handler_data) {
    if (client == nullptr || topic_filter == nullptr || filter_len == 0) {
        return IOT_E_NULL_ARG;
    }
    if (qos > 1) {
        IOT_REPORT_ERROR("QoS 2 is not supported");
        return IOT_E_FAIL;
    }
    uint32_t previous_state = MQTT_STATE_IDLE;
    iot_status status = enter_operation(client, MQTT_STATE_SUBSCRIBING, &previous_state);
    if (status != IOT_OK) {
        return status;
    }
    // The entry is in place before SUBSCRIBE goes out: a broker may send the subscription's
    // retained messages ahead of its SUBACK.
    tarn_iot_mqtt_subscription* added = nullptr;
    if (handler != nullptr) {
        for (tarn_iot_mqtt_subscription& entry : client->subscriptions) {
            if (entry.topic_filter == nullptr) {
                entry = tarn_iot_mqtt_subscription{topic_filter, filter_len, qos, handler,
                                                   handler_data};
                mqtt_index_entry(client, static_cast<size_t>(&entry - client->subscriptions));
                added = &entry;
                break;
            }
        }
        if (added == nullptr) {
            return leave_operation(client, MQTT_STATE_SUBSCRIBING, previous_state,
                                   IOT_E_SUBSCRIPTIONS_FULL);
        }
    }
    status = subscribe_once(client, topic_filter, filter_len, qos);
    // Refused or unanswered: taken back, unless a handler already let go of it meanwhile.
    if (status != IOT_OK && added != nullptr && added->topic_filter == topic_filter &&
        added->message_handler == handler && added->handler_data == handler_data) {
        *added = tarn_iot_mqtt_subscription{};
        mqtt_index_subscriptions(client);
    }
    return leave_operation(client, MQTT_STATE_SUBSCRIBING, previous_state, status);
}

iot_status tarn_iot_mqtt_unsubscribe(tarn_iot_mqtt_client* client, const char* topic_filter,
                                     uint16_t filter_len) {
    if (client == nullptr || topic_filter == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t previous_state = MQTT_STATE_IDLE;
    iot_status status = enter_operation(client, MQTT_STATE_UNSUBSCRIBING, &previous_state);
    if (status != IOT_OK) {
        return status;
    }
    bool held = false;
    for (const tarn_iot_mqtt_subscription& entry : client->subscriptions) {
        if (same_filter(entry, topic_filter, filter_len)) {
            held = true;
            break;
        }
    }
    if (!held) {
        return leave_operation(client, MQTT_STATE_UNSUBSCRIBING, previous_state, IOT_E_FAIL);
    }

    uint16_t packet_id = mqtt_next_packet_id(client);
    size_t length = 0;
    iot_status built = mqtt_put_unsubscribe(client->write_buf, client->write_buf_size, packet_id,
                                            topic_filter, filter_len, &length);
    status = send_and_wait(client, built, length, MQTT_UNSUBACK, packet_id, nullptr);
    if (status == IOT_OK) {
        for (tarn_iot_mqtt_subscription& entry : client->subscriptions) {
            if (same_filter(entry, topic_filter, filter_len)) {
                entry = tarn_iot_mqtt_subscription{};
            }
        }
        mqtt_index_subscriptions(client);
    }
    return leave_operation(client, MQTT_STATE_UNSUBSCRIBING, previous_state, status);
}

iot_status tarn_iot_mqtt_resubscribe(tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (!mqtt_counts_as_connected(client->state)) {
        return IOT_E_NOT_CONNECTED;
    }
    iot_status status = mqtt_change_state(client, MQTT_STATE_IDLE, MQTT_STATE_RESUBSCRIBING);
    if (status != IOT_OK) {
        return IOT_E_BAD_STATE;
    }
    for (const tarn_iot_mqtt_subscription& entry : client->subscriptions) {
        if (entry.topic_filter == nullptr) {
            continue;
        }
        status = subscribe_once(client, entry.topic_filter, entry.filter_len, entry.qos);
        if (status != IOT_OK) {
            break;
        }
    }
    return leave_operation(client, MQTT_STATE_RESUBSCRIBING, MQTT_STATE_IDLE, status);
}

iot_status tarn_iot_mqtt_set_message_handler(tarn_iot_mqtt_client* client, const char* topic_filter,
                                             uint16_t filter_len,
                                             tarn_iot_mqtt_message_handler handler,
                                             void* handler_data) {
    if (client == nullptr || topic_filter == nullptr || handler == nullptr) {
        return IOT_E_NULL_ARG;
    }
    iot_status status = IOT_E_FAIL;
    for (tarn_iot_mqtt_subscription& entry : client->subscriptions) {
        if (same_filter(entry, topic_filter, filter_len)) {
            entry.message_handler = handler;
            entry.handler_data = handler_data;
            status = IOT_OK;
        }
    }
    return status;
}

// The operations in flight: the table of sent packets that await their acknowledgement (a QoS 1
// PUBLISH, a SUBSCRIBE, an UNSUBSCRIBE), the sending halves that fill it (shared by the starts
// and the blocking operations), what settles an entry (its acknowledgement, its deadline, a
// lost connection), and the tickets the owner holds.
#include <cstring>

#include "iot/mqtt_client.h"
#include "iot/mqtt_client_internal.h"
#include "log/report.h"

namespace {

constexpr uint8_t kRefused = MQTT_SUBACK_FAILURE;

bool in_flight(const tarn_iot_mqtt_in_flight& entry) {
    return entry.packet_id != 0 && entry.status == IOT_ST_IN_FLIGHT;
}

// A return code that grants the filter: a QoS, 0 to 2. Anything else (0x80, or a code the
// protocol does not have) refuses it.
bool grants(uint8_t code) { return code <= 2; }

// The slot for a new entry in flight awaiting ack_type for packet_id, or -1 when the table is
// full.
int open_slot(tarn_iot_mqtt_client* client, uint16_t packet_id, uint8_t ack_type) {
    if (client->in_flight_held >= TARN_IOT_MQTT_MAX_IN_FLIGHT) {
        return -1;
    }
    for (size_t slot = 0; slot < TARN_IOT_MQTT_MAX_IN_FLIGHT; ++slot) {
        tarn_iot_mqtt_in_flight& entry = client->in_flight[slot];
        if (entry.packet_id != 0) {
            continue;
        }
        entry = tarn_iot_mqtt_in_flight{};
        entry.packet_id = packet_id;
        entry.ack_type = ack_type;
        entry.status = IOT_ST_IN_FLIGHT;
        iot_timer_start_ms(&entry.deadline, client->command_timeout_ms);
        client->in_flight_slot[packet_id] = static_cast<uint8_t>(slot);
        ++client->in_flight_held;
        ++client->in_flight_awaited;
        return static_cast<int>(slot);
    }
    return -1;
}

// Empties the table entry of filter i of a SUBSCRIBE, unless it was emptied or filled again
// since; true when it did. The caller rebuilds the index.
bool take_back(tarn_iot_mqtt_client* client, const tarn_iot_mqtt_in_flight& entry, size_t i) {
    if (entry.entries[i] == 0) {
        return false;
    }
    size_t index = entry.entries[i] - 1u;
    if (client->subscription_generation[index] != entry.generations[i]) {
        return false;
    }
    mqtt_remove_subscription(client, index);
    return true;
}

bool acknowledges(const tarn_iot_mqtt_in_flight& entry, uint32_t packet_type) {
    return in_flight(entry) && entry.ack_type == packet_type;
}

void settle_suback(tarn_iot_mqtt_client* client, const unsigned char* packet, size_t capacity) {
    uint16_t packet_id = 0;
    uint8_t codes[TARN_IOT_MQTT_MAX_FILTERS];
    size_t count = 0;
    if (mqtt_get_suback_codes(&packet_id, codes, TARN_IOT_MQTT_MAX_FILTERS, &count, packet,
                              capacity) != IOT_OK) {
        return;  // more codes than any SUBSCRIBE of ours has filters: it answers none of them
    }
    int slot = mqtt_in_flight_find(client, packet_id);
    if (slot < 0 || !acknowledges(client->in_flight[slot], MQTT_SUBACK)) {
        return;
    }
    tarn_iot_mqtt_in_flight& entry = client->in_flight[slot];
    if (count != entry.filter_count) {
        IOT_REPORT_ERROR_TO(client->reporter,
                            "SUBACK %u has %u return codes for %u filters; the missing ones count "
                            "as refused",
                            packet_id, static_cast<unsigned>(count),
                            static_cast<unsigned>(entry.filter_count));
    }
    bool all_granted = true;
    bool taken_back = false;
    for (size_t i = 0; i < entry.filter_count; ++i) {
        entry.codes[i] = i < count ? codes[i] : kRefused;
        if (!grants(entry.codes[i])) {
            all_granted = false;
            taken_back = take_back(client, entry, i) || taken_back;
        }
    }
    if (taken_back) {
        mqtt_index_subscriptions(client);
    }
    entry.acked = 1;
    mqtt_in_flight_settle(client, slot, all_granted ? IOT_OK : IOT_E_FAIL);
}

// The sending step every begin ends with: the packet in the write buffer goes out within
// command_timeout_ms; on failure the slot (when there is one) is freed.
iot_status send_for(tarn_iot_mqtt_client* client, size_t length, int slot) {
    iot_timer timer;
    iot_timer_start_ms(&timer, client->command_timeout_ms);
    iot_status status = mqtt_send_packet(client, length, &timer);
    if (status != IOT_OK && slot >= 0) {
        mqtt_in_flight_take_back_added(client, slot);
        mqtt_in_flight_free(client, slot);
    }
    return status;
}

void to_topic_filters(const tarn_iot_mqtt_filter* filters, size_t count,
                      tarn_iot_mqtt_topic_filter* out) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = tarn_iot_mqtt_topic_filter{filters[i].topic_filter, filters[i].filter_len,
                                            filters[i].qos};
    }
}

bool same_text(const tarn_iot_mqtt_filter& a, const tarn_iot_mqtt_filter& b) {
    return a.filter_len == b.filter_len &&
           std::memcmp(a.topic_filter, b.topic_filter, a.filter_len) == 0;
}

// The checks every start makes first: its arguments (filters: count of them), then the
// connection. IOT_OK to go on.
iot_status check_filters(const tarn_iot_mqtt_filter* filters, size_t count, bool with_qos) {
    if (filters == nullptr || count == 0) {
        return IOT_E_NULL_ARG;
    }
    for (size_t i = 0; i < count; ++i) {
        if (filters[i].topic_filter == nullptr || filters[i].filter_len == 0) {
            return IOT_E_NULL_ARG;
        }
    }
    if (count > TARN_IOT_MQTT_MAX_FILTERS) {
        return IOT_E_FAIL;
    }
    for (size_t i = 0; with_qos && i < count; ++i) {
        if (filters[i].qos > 1) {
            return IOT_E_FAIL;
        }
    }
    return IOT_OK;
}

// Connected, with a stream that is still in step (a start on a lost stream would send nothing
// the broker reads).
bool can_send(const tarn_iot_mqtt_client* client) {
    return mqtt_counts_as_connected(client->state) && client->stream_lost == 0;
}

}  // namespace

// ---- the table ---------------------------------------------------------------------------------

int mqtt_in_flight_find(const tarn_iot_mqtt_client* client, uint16_t packet_id) {
    if (packet_id == 0) {
        return -1;
    }
    uint8_t slot = client->in_flight_slot[packet_id];
    return client->in_flight[slot].packet_id == packet_id ? slot : -1;
}

void mqtt_in_flight_free(tarn_iot_mqtt_client* client, int slot) {
    tarn_iot_mqtt_in_flight& entry = client->in_flight[slot];
    if (entry.packet_id == 0) {
        return;
    }
    if (entry.status == IOT_ST_IN_FLIGHT) {
        --client->in_flight_awaited;
    }
    entry.packet_id = 0;
    --client->in_flight_held;
}

void mqtt_in_flight_settle(tarn_iot_mqtt_client* client, int slot, iot_status status) {
    tarn_iot_mqtt_in_flight& entry = client->in_flight[slot];
    if (!in_flight(entry)) {
        return;
    }
    entry.status = status;
    --client->in_flight_awaited;
    ++client->settled_total;
    if (status == IOT_E_WAIT_TIMEOUT) {
        mqtt_in_flight_take_back_added(client, slot);
    }
}

void mqtt_in_flight_settle_all(tarn_iot_mqtt_client* client) {
    for (size_t slot = 0; client->in_flight_awaited > 0 && slot < TARN_IOT_MQTT_MAX_IN_FLIGHT;
         ++slot) {
        mqtt_in_flight_settle(client, static_cast<int>(slot), IOT_E_NOT_CONNECTED);
    }
}

void mqtt_in_flight_settle_expired(tarn_iot_mqtt_client* client) {
    for (size_t slot = 0; client->in_flight_awaited > 0 && slot < TARN_IOT_MQTT_MAX_IN_FLIGHT;
         ++slot) {
        const tarn_iot_mqtt_in_flight& entry = client->in_flight[slot];
        if (in_flight(entry) && iot_timer_expired(&entry.deadline)) {
            mqtt_in_flight_settle(client, static_cast<int>(slot), IOT_E_WAIT_TIMEOUT);
        }
    }
}

void mqtt_in_flight_acknowledge(tarn_iot_mqtt_client* client, uint32_t packet_type,
                                const unsigned char* packet, size_t capacity) {
    if (client->in_flight_awaited == 0) {
        return;
    }
    if (packet_type == MQTT_SUBACK) {
        settle_suback(client, packet, capacity);
        return;
    }
    uint8_t type = 0;
    uint8_t dup = 0;
    uint16_t packet_id = 0;
    if (mqtt_get_ack(&type, &dup, &packet_id, packet, capacity) != IOT_OK) {
        return;
    }
    int slot = mqtt_in_flight_find(client, packet_id);
    if (slot >= 0 && acknowledges(client->in_flight[slot], packet_type)) {
        mqtt_in_flight_settle(client, slot, IOT_OK);
    }
}

void mqtt_in_flight_take_back_added(tarn_iot_mqtt_client* client, int slot) {
    const tarn_iot_mqtt_in_flight& entry = client->in_flight[slot];
    bool taken_back = false;
    for (size_t i = 0; i < entry.filter_count; ++i) {
        if ((entry.added_mask & (1u << i)) != 0) {
            taken_back = take_back(client, entry, i) || taken_back;
        }
    }
    if (taken_back) {
        mqtt_index_subscriptions(client);
    }
}

// ---- the sending halves ------------------------------------------------------------------------

iot_status mqtt_publish_begin(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                              tarn_iot_mqtt_message* message, int* slot) {
    *slot = -1;
    uint16_t packet_id = 0;
    if (message->qos == 1) {
        if (client->in_flight_held >= TARN_IOT_MQTT_MAX_IN_FLIGHT) {
            return IOT_E_IN_FLIGHT_FULL;
        }
        packet_id = mqtt_next_packet_id(client);
        message->packet_id = packet_id;
    }
    size_t length = 0;
    iot_status status = mqtt_put_publish(client->write_buf, client->write_buf_size, message->qos,
                                         message->retained, packet_id, topic, topic_len,
                                         message->payload, message->payload_len, &length);
    if (status != IOT_OK) {
        return status;
    }
    int opened = message->qos == 1 ? open_slot(client, packet_id, MQTT_PUBACK) : -1;
    status = send_for(client, length, opened);
    if (status == IOT_OK) {
        *slot = opened;
    }
    return status;
}

iot_status mqtt_subscribe_begin(tarn_iot_mqtt_client* client, const tarn_iot_mqtt_filter* filters,
                                size_t count, bool renew, int* slot) {
    *slot = -1;
    if (client->in_flight_held >= TARN_IOT_MQTT_MAX_IN_FLIGHT) {
        return IOT_E_IN_FLIGHT_FULL;
    }
    // Which filters keep an entry they hold (or share one with an earlier filter of this call),
    // and how many new entries the rest need: all of them fit, or nothing is done.
    int kept[TARN_IOT_MQTT_MAX_FILTERS];
    int same_as[TARN_IOT_MQTT_MAX_FILTERS];
    size_t needed = 0;
    for (size_t i = 0; i < count; ++i) {
        const tarn_iot_mqtt_filter& filter = filters[i];
        kept[i] = -1;
        same_as[i] = -1;
        if (filter.message_handler == nullptr) {
            continue;
        }
        if (renew) {
            kept[i] = mqtt_find_subscription(client, filter.topic_filter, filter.filter_len,
                                             filter.message_handler, filter.handler_data);
            for (size_t j = 0; kept[i] < 0 && same_as[i] < 0 && j < i; ++j) {
                if (filters[j].message_handler == filter.message_handler &&
                    filters[j].handler_data == filter.handler_data &&
                    same_text(filters[j], filter)) {
                    same_as[i] = static_cast<int>(j);
                }
            }
        }
        if (kept[i] < 0 && same_as[i] < 0) {
            ++needed;
        }
    }
    if (needed > mqtt_free_subscriptions(client)) {
        return IOT_E_SUBSCRIPTIONS_FULL;
    }

    uint16_t packet_id = mqtt_next_packet_id(client);
    tarn_iot_mqtt_topic_filter texts[TARN_IOT_MQTT_MAX_FILTERS];
    to_topic_filters(filters, count, texts);
    size_t length = 0;
    iot_status status = mqtt_put_subscribe_filters(client->write_buf, client->write_buf_size,
                                                   packet_id, texts, count, &length);
    if (status != IOT_OK) {
        return status;
    }
    // The entries are in place before SUBSCRIBE goes out: a broker may send the subscription's
    // retained messages ahead of its SUBACK.
    int opened = open_slot(client, packet_id, MQTT_SUBACK);
    tarn_iot_mqtt_in_flight& entry = client->in_flight[opened];
    entry.filter_count = static_cast<uint8_t>(count);
    std::memset(entry.codes, kRefused, sizeof entry.codes);
    for (size_t i = 0; i < count; ++i) {
        const tarn_iot_mqtt_filter& filter = filters[i];
        int index = -1;
        if (kept[i] >= 0) {
            index = kept[i];
            client->subscriptions[index].qos = filter.qos;
        } else if (same_as[i] >= 0) {
            index = entry.entries[same_as[i]] - 1;
            entry.added_mask |= (entry.added_mask >> same_as[i] & 1u) << i;
        } else if (filter.message_handler != nullptr) {
            index = mqtt_add_subscription(
                client,
                tarn_iot_mqtt_subscription{filter.topic_filter, filter.filter_len, filter.qos,
                                           filter.message_handler, filter.handler_data});
            entry.added_mask |= 1u << i;
        }
        if (index >= 0) {
            entry.entries[i] = static_cast<uint16_t>(index + 1);
            entry.generations[i] = client->subscription_generation[index];
        }
    }
    status = send_for(client, length, opened);
    if (status == IOT_OK) {
        *slot = opened;
    }
    return status;
}

iot_status mqtt_unsubscribe_begin(tarn_iot_mqtt_client* client, const tarn_iot_mqtt_filter* filters,
                                  size_t count, int* slot) {
    *slot = -1;
    if (client->in_flight_held >= TARN_IOT_MQTT_MAX_IN_FLIGHT) {
        return IOT_E_IN_FLIGHT_FULL;
    }
    uint16_t packet_id = mqtt_next_packet_id(client);
    tarn_iot_mqtt_topic_filter texts[TARN_IOT_MQTT_MAX_FILTERS];
    to_topic_filters(filters, count, texts);
    size_t length = 0;
    iot_status status = mqtt_put_unsubscribe_filters(client->write_buf, client->write_buf_size,
                                                     packet_id, texts, count, &length);
    if (status != IOT_OK) {
        return status;
    }
    int opened = open_slot(client, packet_id, MQTT_UNSUBACK);
    status = send_for(client, length, opened);
    if (status == IOT_OK) {
        *slot = opened;
    }
    return status;
}

iot_status mqtt_await(tarn_iot_mqtt_client* client, int slot, iot_timer* timer) {
    const tarn_iot_mqtt_in_flight& entry = client->in_flight[slot];
    for (;;) {
        if (entry.status != IOT_ST_IN_FLIGHT) {
            return static_cast<iot_status>(entry.status);
        }
        if (iot_timer_expired(timer)) {
            mqtt_in_flight_settle(client, slot, IOT_E_WAIT_TIMEOUT);
            return IOT_E_WAIT_TIMEOUT;
        }
        uint32_t type = 0;
        iot_status status = mqtt_cycle(client, timer, &type, true);
        // A broken connection ends the wait at once instead of spinning until the time-out, and
        // the rest of a packet that broke off is never read as a packet of its own.
        if (status == IOT_E_NOT_CONNECTED || mqtt_connection_failed(client, status)) {
            return status;
        }
    }
}

// ---- the starts and the tickets ----------------------------------------------------------------

iot_status tarn_iot_mqtt_publish_start(tarn_iot_mqtt_client* client, const char* topic,
                                       uint16_t topic_len, tarn_iot_mqtt_message* message,
                                       uint16_t* ticket) {
    if (client == nullptr || topic == nullptr || message == nullptr || topic_len == 0 ||
        (message->qos == 1 && ticket == nullptr)) {
        return IOT_E_NULL_ARG;
    }
    if (ticket != nullptr) {
        *ticket = 0;
    }
    if (message->qos > 1) {
        IOT_REPORT_ERROR_TO(client->reporter, "QoS 2 is not supported");
        return IOT_E_FAIL;
    }
    if (!can_send(client)) {
        return IOT_E_NOT_CONNECTED;
    }
    int slot = -1;
    iot_status status = mqtt_publish_begin(client, topic, topic_len, message, &slot);
    if (status == IOT_OK && slot >= 0) {
        *ticket = client->in_flight[slot].packet_id;
    }
    return status;
}

iot_status tarn_iot_mqtt_subscribe_start(tarn_iot_mqtt_client* client,
                                         const tarn_iot_mqtt_filter* filters, size_t count,
                                         uint16_t* ticket) {
    if (client == nullptr || ticket == nullptr) {
        return IOT_E_NULL_ARG;
    }
    *ticket = 0;
    iot_status status = check_filters(filters, count, true);
    if (status != IOT_OK) {
        return status;
    }
    if (!can_send(client)) {
        return IOT_E_NOT_CONNECTED;
    }
    int slot = -1;
    status = mqtt_subscribe_begin(client, filters, count, true, &slot);
    if (status == IOT_OK) {
        *ticket = client->in_flight[slot].packet_id;
    }
    return status;
}

iot_status tarn_iot_mqtt_unsubscribe_start(tarn_iot_mqtt_client* client,
                                           const tarn_iot_mqtt_filter* filters, size_t count,
                                           uint16_t* ticket) {
    if (client == nullptr || ticket == nullptr) {
        return IOT_E_NULL_ARG;
    }
    *ticket = 0;
    iot_status status = check_filters(filters, count, false);
    if (status != IOT_OK) {
        return status;
    }
    // The entries go first, whatever follows: the owner may free the texts on return.
    bool removed = false;
    for (size_t index = 0; index < TARN_IOT_MQTT_MAX_SUBSCRIPTIONS; ++index) {
        const tarn_iot_mqtt_subscription& entry = client->subscriptions[index];
        if (entry.topic_filter == nullptr) {
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            if (entry.filter_len == filters[i].filter_len &&
                std::memcmp(entry.topic_filter, filters[i].topic_filter, entry.filter_len) == 0) {
                mqtt_remove_subscription(client, index);
                removed = true;
                break;
            }
        }
    }
    if (removed) {
        mqtt_index_subscriptions(client);
    }
    if (!can_send(client)) {
        return IOT_E_NOT_CONNECTED;
    }
    int slot = -1;
    status = mqtt_unsubscribe_begin(client, filters, count, &slot);
    if (status == IOT_OK) {
        *ticket = client->in_flight[slot].packet_id;
    }
    return status;
}

iot_status tarn_iot_mqtt_ticket_status(const tarn_iot_mqtt_client* client, uint16_t ticket,
                                       uint8_t* codes, size_t codes_room, size_t* code_count) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (code_count != nullptr) {
        *code_count = 0;
    }
    int slot = mqtt_in_flight_find(client, ticket);
    if (slot < 0) {
        return IOT_E_NO_TICKET;
    }
    const tarn_iot_mqtt_in_flight& entry = client->in_flight[slot];
    if (entry.acked) {
        if (code_count != nullptr) {
            *code_count = entry.filter_count;
        }
        if (codes != nullptr) {
            std::memcpy(codes, entry.codes,
                        codes_room < entry.filter_count ? codes_room : entry.filter_count);
        }
    }
    return static_cast<iot_status>(entry.status);
}

iot_status tarn_iot_mqtt_release_ticket(tarn_iot_mqtt_client* client, uint16_t ticket) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    int slot = mqtt_in_flight_find(client, ticket);
    if (slot < 0) {
        return IOT_E_NO_TICKET;
    }
    mqtt_in_flight_free(client, slot);
    return IOT_OK;
}

uint32_t tarn_iot_mqtt_in_flight_count(const tarn_iot_mqtt_client* client) {
    return client == nullptr ? 0 : client->in_flight_awaited;
}

uint32_t tarn_iot_mqtt_tickets_held(const tarn_iot_mqtt_client* client) {
    return client == nullptr ? 0 : client->in_flight_held;
}

uint32_t tarn_iot_mqtt_settled_total(const tarn_iot_mqtt_client* client) {
    return client == nullptr ? 0 : client->settled_total;
}

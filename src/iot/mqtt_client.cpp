// The client's public operations (mqtt_client.h) and the state machine's moves: init, connect
// and disconnect, publish, subscribe, unsubscribe, resubscribe. Packets go out and their
// acknowledgements come back through mqtt_packet_io.cpp; the yield loop is mqtt_yield.cpp.
#include "iot/mqtt_client.h"

#include <cstring>

#include "iot/mqtt_client_internal.h"
#include "log/report.h"

const tarn_iot_mqtt_init_params tarn_iot_mqtt_init_params_default = {
    1,       nullptr, 0,       2000,    20000,   5000,    nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, iot_socket_network_init,
    nullptr,
};

namespace {

// SUBSCRIBE for one filter and its SUBACK; a refusal by the broker is a failure.
iot_status subscribe_once(tarn_iot_mqtt_client* client, const char* topic_filter,
                          uint16_t filter_len, uint32_t qos) {
    uint16_t packet_id = mqtt_next_packet_id(client);
    size_t length = 0;
    iot_status built = mqtt_put_subscribe(client->write_buf, client->write_buf_size, packet_id,
                                          topic_filter, filter_len, qos, &length);
    bool refused = false;
    iot_status status = mqtt_send_and_wait(client, built, length, MQTT_SUBACK, packet_id, &refused);
    if (status != IOT_OK) {
        return status;
    }
    if (refused) {
        IOT_REPORT_ERROR_TO(client->reporter, "subscription refused by the broker");
        return IOT_E_FAIL;
    }
    return IOT_OK;
}

bool same_filter(const tarn_iot_mqtt_subscription& entry, const char* topic_filter,
                 uint16_t filter_len) {
    return entry.topic_filter != nullptr && entry.filter_len == filter_len &&
           std::memcmp(entry.topic_filter, topic_filter, filter_len) == 0;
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

}  // namespace

// ---- state and identifiers -------------------------------------------------------------------

bool mqtt_counts_as_connected(uint32_t state) {
    return state >= MQTT_STATE_IDLE && state <= MQTT_STATE_DELIVERING;
}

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
    status = mqtt_send_and_wait(client, built, length, MQTT_CONNACK, 0, nullptr);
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
    client->reporter = params->reporter;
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
    if (client->network.reporter == nullptr) {
        client->network.reporter = client->reporter;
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
        IOT_REPORT_WARN_TO(nullptr, " Client is null! ");  // the long-standing text, blanks and all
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
        IOT_REPORT_ERROR_TO(client->reporter, "QoS 2 is not supported");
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
    status = mqtt_send_and_wait(client, built, length, message->qos == 1 ? MQTT_PUBACK : 0,
                                packet_id, nullptr);
    return leave_operation(client, MQTT_STATE_PUBLISHING, previous_state, status);
}

iot_status tarn_iot_mqtt_subscribe(tarn_iot_mqtt_client* client, const char* topic_filter,
                                   uint16_t filter_len, uint32_t qos,
                                   tarn_iot_mqtt_message_handler handler, void* handler_data) {
    if (client == nullptr || topic_filter == nullptr || filter_len == 0) {
        return IOT_E_NULL_ARG;
    }
    if (qos > 1) {
        IOT_REPORT_ERROR_TO(client->reporter, "QoS 2 is not supported");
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
    status = mqtt_send_and_wait(client, built, length, MQTT_UNSUBACK, packet_id, nullptr);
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

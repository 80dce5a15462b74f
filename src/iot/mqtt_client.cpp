// The client's public operations (mqtt_client.h) and the state machine's moves: init, connect
// and disconnect, the blocking publish, subscribe, unsubscribe and resubscribe, the loss cause.
// Packets go out and come back through mqtt_packet_io.cpp; the blocking operations send their
// packet and await its entry in flight through mqtt_client_in_flight.cpp; the yield loops are
// mqtt_yield.cpp.
#include "iot/mqtt_client.h"

#include <cstring>

#include "iot/mqtt_client_internal.h"
#include "log/report.h"
#include "platform/platform.h"

// The values are positional and must keep the order in which the struct declares its fields; a
// field added in the middle shifts every value behind it. Used unchanged they are refused by
// tarn_iot_mqtt_init with IOT_E_NULL_ARG, since host and network are both null: the caller fills
// in one or the other first.
const tarn_iot_mqtt_init_params tarn_iot_mqtt_init_params_default = {
    1,       nullptr, 0,       2000,    20000,   5000,    nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, iot_socket_network_init,
    nullptr,
};

namespace {

// SUBSCRIBE for one filter and its SUBACK; a refusal by the broker is a failure.
iot_status subscribe_once(tarn_iot_mqtt_client* client, const char* topic_filter,
                          uint16_t filter_len, uint32_t qos) {
    // The identifier goes both into the packet and into the wait, which is how the SUBACK is
    // matched to this SUBSCRIBE.
    uint16_t packet_id = mqtt_next_packet_id(client);
    size_t length = 0;
    iot_status built = mqtt_put_subscribe(client->write_buf, client->write_buf_size, packet_id,
                                          topic_filter, filter_len, qos, &length);
    bool refused = false;
    // The outcome of the build is handed on with the length instead of being checked here. A
    // refusal comes back through the flag, not through the status.
    iot_status status = mqtt_send_and_wait(client, built, length, MQTT_SUBACK, packet_id, &refused);
    if (status != IOT_OK) {
        return status;
    }
    // An answer that refuses still counts as an answer, so the status is IOT_OK here and the flag
    // needs its own check.
    if (refused) {
        IOT_REPORT_ERROR_TO(client->reporter, "subscription refused by the broker");
        return IOT_E_FAIL;
    }
    return IOT_OK;
}

// Compares filters byte for byte and does no wildcard matching: "a/+" equals only "a/+", not
// "a/b". The null test skips empty places in the table, and the lengths must agree before memcmp
// runs, so it reads no more than filter_len bytes of either side and needs no terminator.
bool same_filter(const tarn_iot_mqtt_subscription& entry, const char* topic_filter,
                 uint16_t filter_len) {
    return entry.topic_filter != nullptr && entry.filter_len == filter_len &&
           std::memcmp(entry.topic_filter, topic_filter, filter_len) == 0;
}

// The checks shared by publish, subscribe and unsubscribe, in their order, then the move into
// the operation's state; *previous_state receives the state to move back to.
iot_status enter_operation(tarn_iot_mqtt_client* client, uint32_t operation_state,
                           uint32_t* previous_state) {
    // This test comes first so that a client without a connection gets IOT_E_NOT_CONNECTED, while
    // one that is connected but busy gets IOT_E_BAD_STATE below.
    if (!mqtt_counts_as_connected(client->state)) {
        return IOT_E_NOT_CONNECTED;
    }
    // Two states let an operation in, idle and delivering, which is why the caller has to keep the
    // one it came from: going back to idle regardless would end a delivery's state too early.
    if (client->state != MQTT_STATE_IDLE && client->state != MQTT_STATE_DELIVERING) {
        return IOT_E_BAD_STATE;
    }
    *previous_state = client->state;
    return mqtt_change_state(client, *previous_state, operation_state);
}

// Moves back from an operation state; a failed move turns success into IOT_E_STATE_CHANGED.
iot_status leave_operation(tarn_iot_mqtt_client* client, uint32_t operation_state,
                           uint32_t previous_state, iot_status status) {
    // The move back is tried whatever the outcome of the operation. If the state is no longer
    // operation_state it is left alone, and an earlier failure keeps its own status: a time-out
    // stays a time-out even when the state has changed as well.
    iot_status moved = mqtt_change_state(client, operation_state, previous_state);
    if (status == IOT_OK && moved != IOT_OK) {
        return IOT_E_STATE_CHANGED;
    }
    return status;
}

}  // namespace

// ---- state and identifiers -------------------------------------------------------------------

bool mqtt_counts_as_connected(uint32_t state) {
    // This relies on the numeric order of the states. A state added between MQTT_STATE_IDLE and
    // MQTT_STATE_DELIVERING counts as connected from then on, and one added outside them does not.
    return state >= MQTT_STATE_IDLE && state <= MQTT_STATE_DELIVERING;
}

// Moves only from the state the caller believes it is in. A change made meanwhile, such as a
// disconnect during a wait, is thereby kept and not overwritten, and the caller learns of it from
// IOT_E_STATE_CHANGED.
iot_status mqtt_change_state(tarn_iot_mqtt_client* client, uint32_t expected, uint32_t new_state) {
    if (client->state != expected) {
        return IOT_E_STATE_CHANGED;
    }
    client->state = new_state;
    return IOT_OK;
}

// Hands out 1 to 65535 and then starts again at 1; MQTT does not allow the identifier 0. The step
// comes before the test, so the last identifier is not handed out twice in a row, and those still
// in flight are passed over: with 6 the last one and 7 still held, the result is 8.
uint16_t mqtt_next_packet_id(tarn_iot_mqtt_client* client) {
    // At most TARN_IOT_MQTT_MAX_IN_FLIGHT identifiers are held: the walk ends soon.
    do {
        client->last_packet_id =
            client->last_packet_id == 65535 ? 1 : static_cast<uint16_t>(client->last_packet_id + 1);
    } while (mqtt_in_flight_find(client, client->last_packet_id) >= 0);
    return client->last_packet_id;
}

// ---- the loss cause ------------------------------------------------------------------------

void mqtt_note_loss(tarn_iot_mqtt_client* client, uint32_t cause, iot_status status) {
    // The first cause noted stays until it is reset, because failures that follow a loss tend to
    // be its consequences. A write that fails after the peer has closed does not replace "closed
    // by the peer".
    if (client->loss_cause == MQTT_LOSS_NONE) {
        client->loss_cause = cause;
        client->loss_status = status;
    }
}

// Tells an orderly close from a failed read by the transport's closed_by_peer flag. The answer is
// about the present connection only because mqtt_connect_once clears that flag before it connects.
uint32_t mqtt_read_loss(const tarn_iot_mqtt_client* client) {
    return client->network.closed_by_peer ? static_cast<uint32_t>(MQTT_LOSS_CLOSED_BY_PEER)
                                          : static_cast<uint32_t>(MQTT_LOSS_READ_FAILED);
}

uint32_t tarn_iot_mqtt_loss_cause(const tarn_iot_mqtt_client* client) {
    return client == nullptr ? static_cast<uint32_t>(MQTT_LOSS_NONE) : client->loss_cause;
}

// Returns string literals, so the result is never null and must not be freed. A value outside the
// list gives "unknown".
const char* tarn_iot_mqtt_loss_name(uint32_t cause) {
    switch (cause) {
        case MQTT_LOSS_NONE:
            return "none";
        case MQTT_LOSS_CLOSED_BY_PEER:
            return "closed by the peer";
        case MQTT_LOSS_READ_FAILED:
            return "read failed";
        case MQTT_LOSS_PACKET_BROKE_OFF:
            return "packet broke off";
        case MQTT_LOSS_PING_UNANSWERED:
            return "no PINGRESP";
        case MQTT_LOSS_WRITE_FAILED:
            return "write failed";
        case MQTT_LOSS_PROTOCOL:
            return "protocol fault";
        default:
            return "unknown";
    }
}

// ---- connect and disconnect ------------------------------------------------------------------

iot_status mqtt_connect_once(tarn_iot_mqtt_client* client,
                             const tarn_iot_mqtt_connect_params* options) {
    // Options given here replace the stored ones. With null the stored ones serve again: those of
    // the last connect that brought any, or the defaults set by tarn_iot_mqtt_init.
    if (options != nullptr) {
        client->connect_options = *options;
    }
    // Whatever was in flight went with the earlier connection.
    mqtt_in_flight_settle_all(client);
    // Reset before the transport connects, since mqtt_note_loss keeps the first cause it sees: one
    // left from the earlier connection would hide whatever goes wrong in this one.
    client->loss_cause = MQTT_LOSS_NONE;
    client->loss_status = IOT_OK;
    client->network.closed_by_peer = 0;
    // The transport's connect lets go of a socket left from an earlier connection itself.
    iot_status status = client->network.ops.connect(&client->network, nullptr);
    if (status != IOT_OK) {
        return status;
    }
    // Comes after the transport's connect and before the CONNECT goes out, so that the answer is
    // read into a clean stream and not behind the rest of a packet from the earlier connection.
    mqtt_start_stream(client);
    size_t length = 0;
    iot_status built = mqtt_put_connect(client->write_buf, client->write_buf_size,
                                        &client->connect_options, &length);
    // A CONNACK carries no packet identifier. The 0 cannot be mistaken for one, as
    // mqtt_next_packet_id does not hand it out.
    status = mqtt_send_and_wait(client, built, length, MQTT_CONNACK, 0, nullptr);
    // The CONNECT holds the password: it does not stay in the buffer for later packets to
    // overwrite only in part.
    platform::WipeMemory(client->write_buf,
                         length < client->write_buf_size ? length : client->write_buf_size);
    // Checked only after the wipe, so that the password leaves the buffer after a failed connect
    // too. The wipe is held to the buffer's size whatever length the builder reported.
    if (status != IOT_OK) {
        return status;
    }
    // The keep-alive runs from the CONNACK.
    iot_timer_start_s(&client->keep_alive_timer, client->keep_alive_s);
    return IOT_OK;
}

// Puts the reading and keep-alive state back to that of a new connection. Positions and flags are
// reset, while the bytes in the read buffer are not touched.
void mqtt_start_stream(tarn_iot_mqtt_client* client) {
    client->read_base = 0;
    client->partial_phase = MQTT_PARTIAL_NONE;
    client->read_ahead_first = 0;
    client->read_ahead_end = 0;
    client->stream_lost = 0;
    client->send_cut = 0;
    // The transport may hold what the broker sent behind the CONNACK already (a TLS session
    // takes whole records): the reading thread looks before it waits.
    client->transport_may_hold = 1;
    // Taken over at each connect, because the options may have changed since the last one.
    client->keep_alive_s = client->connect_options.keep_alive_s;
    client->ping_outstanding = 0;
    // This start covers the wait for the CONNACK; mqtt_connect_once starts the timer again once
    // that has arrived.
    iot_timer_start_s(&client->keep_alive_timer, client->keep_alive_s);
}

// Sends DISCONNECT as far as that is possible and then closes the transport; only the close
// decides the result. If the packet cannot be built, it returns before closing and the connection
// stays as it was.
iot_status mqtt_disconnect_once(tarn_iot_mqtt_client* client, uint32_t timeout_ms) {
    size_t length = 0;
    iot_status status =
        mqtt_put_empty(client->write_buf, client->write_buf_size, MQTT_DISCONNECT, &length);
    if (status != IOT_OK) {
        return status;
    }
    iot_timer timer;
    iot_timer_start_ms(&timer, timeout_ms);
    // On a broken connection the DISCONNECT cannot go out; closing matters more.
    (void)mqtt_send_packet(client, length, &timer);
    // Whatever reason the transport gives for a failed close becomes IOT_E_FAIL.
    return client->network.ops.disconnect(&client->network) == IOT_OK ? IOT_OK : IOT_E_FAIL;
}

// ---- public operations -----------------------------------------------------------------------

iot_status tarn_iot_mqtt_init(tarn_iot_mqtt_client* client,
                              const tarn_iot_mqtt_init_params* params) {
    if (client == nullptr || params == nullptr) {
        return IOT_E_NULL_ARG;
    }
    bool handed = params->network != nullptr;
    // There are two ways to a transport. A record handed over must have a context and then needs
    // no host or port; without one, network_init, host and a port other than 0 are all required.
    // These checks come before the first change, so a call refused here leaves the client as it
    // was.
    if (handed ? params->network->context == nullptr
               : params->network_init == nullptr || params->host == nullptr || params->port == 0) {
        return IOT_E_NULL_ARG;
    }
    // Lets go of the transport of an earlier init. The field is read before anything has set it,
    // so a client that was never initialised must come with network.context null, for example from
    // zeroed memory.
    if (client->network.context != nullptr) {
        client->network.ops.destroy(&client->network);
        client->network.context = nullptr;
    }
    std::memset(client->subscriptions, 0, sizeof(client->subscriptions));
    // Has to follow the clearing of the table, so that the index does not point to entries that
    // are gone.
    mqtt_index_subscriptions(client);
    std::memset(client->in_flight, 0, sizeof(client->in_flight));
    client->in_flight_held = 0;
    client->in_flight_awaited = 0;
    client->settled_total = 0;
    client->transport_may_hold = 0;
    client->loss_cause = MQTT_LOSS_NONE;
    client->loss_status = IOT_OK;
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
    client->partial_phase = MQTT_PARTIAL_NONE;
    client->stream_lost = 0;
    client->send_cut = 0;
    // Since mqtt_next_packet_id steps before it returns, the first identifier handed out is 2.
    client->last_packet_id = 1;
    client->ping_outstanding = 0;
    client->keep_alive_s = 0;
    client->reconnect_wait_ms = 0;
    client->connect_options = tarn_iot_mqtt_connect_params_default;
    iot_status status = IOT_OK;
    if (handed) {
        // The record is copied whole and the caller's context then cleared, which leaves a single
        // owner: with both still set, the same transport could be destroyed twice.
        client->network = *params->network;
        params->network->context = nullptr;  // the client's now
    } else {
        status = params->network_init(&client->network, params->host, params->port,
                                      params->network_timeout_ms);
    }
    if (status != IOT_OK) {
        // tarn_iot_mqtt_connect does not start from this state, so another successful init has to
        // come first.
        client->state = MQTT_STATE_UNUSED;
        return status;
    }
    client->network.closed_by_peer = 0;
    // A reporter the transport brought along is kept; the client's steps in only where there is
    // none.
    if (client->network.reporter == nullptr) {
        client->network.reporter = client->reporter;
    }
    client->keep_alive_timer = iot_timer{0, 0};
    client->reconnect_timer = iot_timer{0, 0};
    // Set last, once the transport is in place: it is one of the states from which
    // tarn_iot_mqtt_connect may start.
    client->state = MQTT_STATE_READY;
    return IOT_OK;
}

iot_status tarn_iot_mqtt_destroy(tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    // Clearing the context makes a second call find nothing to destroy and return IOT_OK. No
    // DISCONNECT is sent from here; a caller who wants one calls tarn_iot_mqtt_disconnect first.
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
    // Lists the states without a connection or an attempt at one. MQTT_STATE_CONNECTING is not
    // among them, so a handler that runs during the connect cannot start a second one inside it.
    if (state != MQTT_STATE_READY && state != MQTT_STATE_LOST && state != MQTT_STATE_CLOSED &&
        state != MQTT_STATE_RECONNECT_WAIT) {
        return IOT_E_ALREADY_CONNECTED;
    }
    client->state = MQTT_STATE_CONNECTING;
    iot_status status = mqtt_connect_once(client, options);
    if (status == IOT_OK) {
        // Moves only if the state is still CONNECTING, so a change made while the CONNACK was
        // awaited is not overwritten.
        mqtt_change_state(client, MQTT_STATE_CONNECTING, MQTT_STATE_IDLE);
    } else {
        // The transport may be connected although the MQTT part failed, so it is closed here. The
        // result is dropped because the caller needs the reason the connect failed. From
        // MQTT_STATE_LOST the connect can be tried again.
        client->network.ops.disconnect(&client->network);
        mqtt_change_state(client, MQTT_STATE_CONNECTING, MQTT_STATE_LOST);
        // A handler of a message that came before the CONNACK may have started operations.
        mqtt_in_flight_settle_all(client);
    }
    return status;
}

iot_status tarn_iot_mqtt_disconnect(tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    // Unlike enter_operation this does not ask for an idle client, so it may also be called while
    // a message is being delivered.
    if (!mqtt_counts_as_connected(client->state)) {
        return IOT_E_NOT_CONNECTED;
    }
    uint32_t previous_state = client->state;
    client->state = MQTT_STATE_DISCONNECTING;
    iot_status status = mqtt_disconnect_once(client, client->command_timeout_ms);
    // If the close fails, the client goes back to the state it had, and the caller can try again.
    client->state = status == IOT_OK ? static_cast<uint32_t>(MQTT_STATE_CLOSED) : previous_state;
    // A disconnect that was asked for is no loss, so the cause is cleared. Whatever is still in
    // flight can get no answer on a closed connection and is settled now.
    if (status == IOT_OK) {
        mqtt_in_flight_settle_all(client);
        client->loss_cause = MQTT_LOSS_NONE;
        client->loss_status = IOT_OK;
    }
    return status;
}

iot_status tarn_iot_mqtt_publish(tarn_iot_mqtt_client* client, const char* topic,
                                 uint16_t topic_len, tarn_iot_mqtt_message* message) {
    if (client == nullptr || topic == nullptr || message == nullptr || topic_len == 0) {
        return IOT_E_NULL_ARG;
    }
    // Checked ahead of the connection, so a QoS above 1 gives IOT_E_FAIL even on a client that is
    // not connected.
    if (message->qos > 1) {
        IOT_REPORT_ERROR_TO(client->reporter, "QoS 2 is not supported");
        return IOT_E_FAIL;
    }
    uint32_t previous_state = MQTT_STATE_IDLE;
    iot_status status = enter_operation(client, MQTT_STATE_PUBLISHING, &previous_state);
    if (status != IOT_OK) {
        return status;
    }

    // Sent, then awaited within the same command_timeout_ms.
    iot_timer timer;
    iot_timer_start_ms(&timer, client->command_timeout_ms);
    int slot = -1;
    status = mqtt_publish_begin(client, topic, topic_len, message, &slot);
    // A slot of 0 or more means an entry in flight whose answer is awaited. If it stays -1 there
    // is nothing to await, as with QoS 0, for which MQTT has no acknowledgement, and success then
    // means only that the packet was sent.
    if (status == IOT_OK && slot >= 0) {
        status = mqtt_await(client, slot, &timer);
        // Freed whether the answer came or not; an entry left behind would keep its place in the
        // table and its packet identifier.
        mqtt_in_flight_free(client, slot);
    }
    return leave_operation(client, MQTT_STATE_PUBLISHING, previous_state, status);
}

iot_status tarn_iot_mqtt_subscribe(tarn_iot_mqtt_client* client, const char* topic_filter,
                                   uint16_t filter_len, uint32_t qos,
                                   tarn_iot_mqtt_message_handler handler, void* handler_data) {
    // A null handler is let through here, whereas tarn_iot_mqtt_set_message_handler refuses one.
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
    // The entry is in place before SUBSCRIBE goes out (mqtt_subscribe_begin), so that a
    // retained message the broker sends ahead of its SUBACK is delivered.
    iot_timer timer;
    iot_timer_start_ms(&timer, client->command_timeout_ms);
    const tarn_iot_mqtt_filter filter{topic_filter, filter_len, qos, handler, handler_data};
    int slot = -1;
    status = mqtt_subscribe_begin(client, &filter, 1, false, &slot);
    // No test for a slot of -1 as in publish, because every SUBSCRIBE has a SUBACK to wait for.
    if (status == IOT_OK) {
        status = mqtt_await(client, slot, &timer);
        // Of the failures that the wait can return, IOT_E_FAIL stands for the broker's refusal. A
        // time-out or a lost connection is passed on without this line in the report.
        if (status == IOT_E_FAIL) {
            IOT_REPORT_ERROR_TO(client->reporter, "subscription refused by the broker");
        }
        // Refused or unanswered: taken back (a refusal took it back already), unless a
        // handler let go of it meanwhile.
        if (status != IOT_OK) {
            mqtt_in_flight_take_back_added(client, slot);
        }
        // Only after the take-back, which finds what was added through this slot.
        mqtt_in_flight_free(client, slot);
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
    // A filter the client does not hold ends here with IOT_E_FAIL and nothing is sent. The way out
    // still goes through leave_operation, as the state has already been changed.
    if (!held) {
        return leave_operation(client, MQTT_STATE_UNSUBSCRIBING, previous_state, IOT_E_FAIL);
    }

    iot_timer timer;
    iot_timer_start_ms(&timer, client->command_timeout_ms);
    const tarn_iot_mqtt_filter filter{topic_filter, filter_len, 0, nullptr, nullptr};
    int slot = -1;
    status = mqtt_unsubscribe_begin(client, &filter, 1, &slot);
    if (status == IOT_OK) {
        status = mqtt_await(client, slot, &timer);
        mqtt_in_flight_free(client, slot);
    }
    // The entries go once the broker has confirmed (a handler may have emptied some already).
    if (status == IOT_OK) {
        // Runs through the whole table without stopping at the first match, so that each entry
        // with this filter goes. After a failure or a time-out the loop is not reached and the
        // entries stay.
        for (size_t index = 0; index < TARN_IOT_MQTT_MAX_SUBSCRIPTIONS; ++index) {
            if (same_filter(client->subscriptions[index], topic_filter, filter_len)) {
                mqtt_remove_subscription(client, index);
            }
        }
        // One rebuild after the loop covers all the entries removed; until then the index still
        // describes the table as it was.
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
    // Starts from idle only. A message handler, running in MQTT_STATE_DELIVERING, may publish or
    // subscribe through enter_operation but gets IOT_E_BAD_STATE here.
    iot_status status = mqtt_change_state(client, MQTT_STATE_IDLE, MQTT_STATE_RESUBSCRIBING);
    if (status != IOT_OK) {
        return IOT_E_BAD_STATE;
    }
    for (const tarn_iot_mqtt_subscription& entry : client->subscriptions) {
        if (entry.topic_filter == nullptr) {
            continue;
        }
        // Sends one SUBSCRIBE for each entry and awaits its answer before the next. The first
        // failure ends the round: if the second of three is refused, the first is renewed, the
        // third is not sent, and the result is IOT_E_FAIL. The table itself is not changed here.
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
    // There is no check of the state, because nothing is sent: the handler can be replaced with or
    // without a connection.
    if (client == nullptr || topic_filter == nullptr || handler == nullptr) {
        return IOT_E_NULL_ARG;
    }
    iot_status status = IOT_E_FAIL;
    // Every entry with this filter gets the new handler, and the status stays IOT_E_FAIL if none
    // has it. The index needs no rebuild, as no filter changes.
    for (tarn_iot_mqtt_subscription& entry : client->subscriptions) {
        if (same_filter(entry, topic_filter, filter_len)) {
            entry.message_handler = handler;
            entry.handler_data = handler_data;
            status = IOT_OK;
        }
    }
    return status;
}

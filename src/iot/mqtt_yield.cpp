// The yield loops (the one that may wait once for the first byte of a packet, and the one that
// never waits), keep-alive, the handling of a loss, the reconnection with back-off, and the
// reading thread's wait for something to read.
#include <algorithm>
#include <cstdint>

#include "iot/mqtt_client.h"
#include "iot/mqtt_client_internal.h"
#include "platform/platform_net.h"

namespace {

constexpr uint32_t kYieldWindowMs = 1;
// Packets one yield that never waits handles at most, so that it lets go of the owner's lock
// also when the clock stands still (a test's) and the packets keep coming.
constexpr uint32_t kReadyYieldPackets = 1024;
// The DISCONNECT sent on a lost connection gets this long: the connection is gone anyway.
constexpr uint32_t kLossDisconnectMs = 100;
// The longest single poll of wait_readable, so that its deadline on the replaceable clock is
// looked at often.
constexpr uint32_t kWaitSliceMs = 20;
// The waits double from 1000 to 128000 ms, which makes eight of them: 1, 2, 4, 8, 16, 32, 64 and
// 128 s. The next doubling, 256000, is past the limit and ends the attempts.
constexpr uint32_t kFirstReconnectWaitMs = 1000;
constexpr uint32_t kLargestReconnectWaitMs = 128000;

// A broker that refuses the credentials refuses them at every attempt with the same options.
bool refuses_credentials(iot_status status) {
    return status == IOT_E_CONNACK_CREDENTIALS || status == IOT_E_CONNACK_NOT_AUTHORIZED;
}

// After a loss: give up (auto-reconnect off) or schedule the first attempt.
iot_status schedule_reconnect(tarn_iot_mqtt_client* client) {
    if (client->auto_reconnect != 1) {
        return IOT_E_NOT_CONNECTED;
    }
    // mqtt_handle_disconnect sets LOST just before its handler, so another state here was set by
    // that handler and is not overwritten.
    if (client->state != MQTT_STATE_LOST) {
        return IOT_E_STATE_CHANGED;
    }
    client->state = MQTT_STATE_RECONNECT_WAIT;
    client->reconnect_wait_ms = kFirstReconnectWaitMs;
    iot_timer_start_ms(&client->reconnect_timer, client->reconnect_wait_ms);
    return IOT_ST_RECONNECT_PENDING;
}

// What a loss turns into: a reconnection the disconnect handler made itself (a manual
// reconnect) is reported as such; otherwise the reconnection is scheduled.
iot_status after_loss(tarn_iot_mqtt_client* client) {
    // Has to come before the scheduling, which would take a connection made by the handler for a
    // changed state.
    if (mqtt_counts_as_connected(client->state)) {
        return IOT_ST_RECONNECTED;
    }
    return schedule_reconnect(client);
}

}  // namespace

iot_status mqtt_handle_disconnect(tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    // Named by whatever found the loss; a failure of the connection's transport otherwise.
    mqtt_note_loss(
        client,
        client->send_cut ? static_cast<uint32_t>(MQTT_LOSS_WRITE_FAILED) : mqtt_read_loss(client),
        IOT_E_READ);
    // Sent, not confirmed: the broker may have acted on them.
    mqtt_in_flight_settle_all(client);
    bool closed = false;
    if (mqtt_counts_as_connected(client->state)) {
        uint32_t previous_state = client->state;
        client->state = MQTT_STATE_DISCONNECTING;
        closed = mqtt_disconnect_once(client, kLossDisconnectMs) == IOT_OK;
        client->state = closed ? static_cast<uint32_t>(MQTT_STATE_CLOSED) : previous_state;
    }
    if (!closed) {
        client->network.ops.disconnect(&client->network);
    }
    // LOST before the handler runs, so that a handler that reconnects at once (the owner's
    // manual reconnect) keeps the connection it made.
    client->state = MQTT_STATE_LOST;
    if (client->disconnect_handler != nullptr) {
        client->disconnect_handler(client, client->disconnect_handler_data);
    }
    return IOT_E_NOT_CONNECTED;
}

iot_status mqtt_keep_alive(tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (client->keep_alive_s == 0 || !iot_timer_expired(&client->keep_alive_timer)) {
        return IOT_OK;
    }
    if (client->ping_outstanding != 0) {
        // The last PINGREQ got no PINGRESP within a whole interval.
        mqtt_note_loss(client, MQTT_LOSS_PING_UNANSWERED, IOT_E_WAIT_TIMEOUT);
        return mqtt_handle_disconnect(client);
    }
    iot_timer timer;
    iot_timer_start_ms(&timer, client->command_timeout_ms);
    size_t length = 0;
    iot_status status =
        mqtt_put_empty(client->write_buf, client->write_buf_size, MQTT_PINGREQ, &length);
    if (status != IOT_OK) {
        return status;
    }
    status = mqtt_send_packet(client, length, &timer);
    if (status != IOT_OK) {
        mqtt_note_loss(client, MQTT_LOSS_WRITE_FAILED, status);
        return mqtt_handle_disconnect(client);
    }
    client->ping_outstanding = 1;
    iot_timer_start_s(&client->keep_alive_timer, client->keep_alive_s);
    return IOT_OK;
}

iot_status mqtt_reconnect_with_backoff(tarn_iot_mqtt_client* client) {
    if (!iot_timer_expired(&client->reconnect_timer)) {
        return IOT_ST_RECONNECT_PENDING;
    }
    iot_status status = client->network.ops.link_check(&client->network);
    if (status == IOT_ST_LINK_UP) {
        if (client->reconnecting_handler != nullptr) {
            client->reconnecting_handler(client, client->reconnecting_handler_data);
        }
        status = tarn_iot_mqtt_attempt_reconnect(client);
        if (status == IOT_ST_RECONNECTED) {
            if (client->reconnected_handler != nullptr) {
                client->reconnected_handler(client, client->reconnected_handler_data);
            }
            if (client->state != MQTT_STATE_IDLE) {
                return IOT_E_STATE_CHANGED;
            }
            client->state = MQTT_STATE_YIELDING;
            return IOT_ST_RECONNECTED;
        }
        if (refuses_credentials(status)) {
            // Waiting longer will not help: given up at once, so that new credentials are
            // fetched.
            client->reconnect_wait_ms = kLargestReconnectWaitMs + 1;
            return status;
        }
    }
    client->reconnect_wait_ms *= 2;
    if (client->reconnect_wait_ms > kLargestReconnectWaitMs) {
        return IOT_E_RECONNECT_GAVE_UP;
    }
    iot_timer_start_ms(&client->reconnect_timer, client->reconnect_wait_ms);
    return status;
}

iot_status mqtt_yield(tarn_iot_mqtt_client* client, uint32_t* packets_read, bool wait) {
    iot_timer window;
    iot_timer_start_ms(&window, kYieldWindowMs);
    // Without wait, a first-byte timer that has run out: the transport hands out what it holds
    // now, and waits for nothing.
    iot_timer ran_out{};
    iot_timer* first_byte = wait ? &window : &ran_out;
    uint32_t packets = 0;
    mqtt_in_flight_settle_expired(client);
    iot_status status = IOT_OK;
    do {
        if (client->state == MQTT_STATE_RECONNECT_WAIT) {
            if (client->reconnect_wait_ms > kLargestReconnectWaitMs) {
                return IOT_E_RECONNECT_GAVE_UP;
            }
            // One look at the back-off timer (and one attempt once it is due): testing it again
            // for the rest of the window would only spin; the caller sleeps until it is due.
            return mqtt_reconnect_with_backoff(client);
        }
        uint32_t packet_type = 0;  // no packet has type 0: it stays 0 when nothing came
        status = mqtt_cycle(client, first_byte, &packet_type, wait);
        if (packet_type != 0) {
            ++*packets_read;
            ++packets;
        }
        if (mqtt_connection_failed(client, status)) {
            status = mqtt_handle_disconnect(client);
        } else if (status == IOT_OK) {
            status = mqtt_keep_alive(client);
            if (status == IOT_OK) {
                if (!wait && packet_type == 0) {
                    return IOT_OK;  // nothing more there now
                }
                if (!wait && packets >= kReadyYieldPackets) {
                    break;
                }
                continue;
            }
            if (status != IOT_E_NOT_CONNECTED) {
                return status;
            }
        } else if (status != IOT_E_NOT_CONNECTED) {
            return status;
        }
        status = after_loss(client);
        if (status != IOT_ST_RECONNECT_PENDING) {
            return status;
        }
    } while (!iot_timer_expired(&window));
    if (!wait) {
        client->transport_may_hold = 1;  // stopped before the end of what was there
    }
    return status;
}

namespace {

// Both yields: the checks and the moves around mqtt_yield.
iot_status run_yield(tarn_iot_mqtt_client* client, uint32_t* packets_read, bool wait) {
    if (client->state == MQTT_STATE_CLOSED) {
        return IOT_ST_USER_DISCONNECTED;
    }
    if (client->state != MQTT_STATE_RECONNECT_WAIT) {
        if (!mqtt_counts_as_connected(client->state)) {
            return IOT_E_NOT_CONNECTED;
        }
        if (client->state != MQTT_STATE_IDLE) {
            return IOT_E_BAD_STATE;
        }
        iot_status moved = mqtt_change_state(client, MQTT_STATE_IDLE, MQTT_STATE_YIELDING);
        if (moved != IOT_OK) {
            return moved;
        }
    }
    iot_status status = mqtt_yield(client, packets_read, wait);
    if (status == IOT_E_NOT_CONNECTED || status == IOT_ST_RECONNECT_PENDING) {
        return status;
    }
    iot_status moved = mqtt_change_state(client, MQTT_STATE_YIELDING, MQTT_STATE_IDLE);
    if (status == IOT_OK && moved != IOT_OK) {
        return IOT_E_STATE_CHANGED;
    }
    return status;
}

}  // namespace

iot_status tarn_iot_mqtt_yield_once(tarn_iot_mqtt_client* client) {
    return tarn_iot_mqtt_yield_counted(client, nullptr);
}

iot_status tarn_iot_mqtt_yield_counted(tarn_iot_mqtt_client* client, uint32_t* packets_read) {
    uint32_t packets = 0;
    if (packets_read == nullptr) {
        packets_read = &packets;
    }
    *packets_read = 0;
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    return run_yield(client, packets_read, true);
}

iot_status tarn_iot_mqtt_yield_ready(tarn_iot_mqtt_client* client,
                                     tarn_iot_mqtt_yield_counts* counts) {
    tarn_iot_mqtt_yield_counts ignored{};
    if (counts == nullptr) {
        counts = &ignored;
    }
    *counts = tarn_iot_mqtt_yield_counts{};
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t settled_before = client->settled_total;
    iot_status status = run_yield(client, &counts->packets_read, false);
    counts->settled = client->settled_total - settled_before;
    return status;
}

iot_status tarn_iot_mqtt_wait_readable(tarn_iot_mqtt_client* client, uint32_t timeout_ms) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    // Only what the reading thread itself changes is read here (see "threads" in the header).
    if (client->read_ahead_first < client->read_ahead_end || client->transport_may_hold != 0) {
        return IOT_OK;
    }
    iot_network* network = &client->network;
    int socket_handle = network->context != nullptr && network->ops.get_socket != nullptr
                            ? network->ops.get_socket(network)
                            : -1;
    if (socket_handle < 0) {
        return IOT_E_NOT_CONNECTED;
    }
    iot_timer deadline;
    iot_timer_start_ms(&deadline, timeout_ms);
    for (;;) {
        bool readable = false;
        uint32_t slice = std::min(iot_timer_left_ms(&deadline), kWaitSliceMs);
        int ready = platform::NetWait(socket_handle, true, false, slice, &readable, nullptr);
        if (ready < 0 || readable) {
            return IOT_OK;  // a failed wait too: the read will tell what it is
        }
        if (iot_timer_expired(&deadline)) {
            return IOT_ST_NOTHING_TO_READ;
        }
    }
}

// Tells a caller how long it may sleep before the next yield. 0 stands for an attempt that is due,
// but also for no wait running and for attempts given up.
uint32_t tarn_iot_mqtt_reconnect_due_ms(const tarn_iot_mqtt_client* client) {
    if (client == nullptr || client->state != MQTT_STATE_RECONNECT_WAIT ||
        client->reconnect_wait_ms > kLargestReconnectWaitMs) {
        return 0;
    }
    return iot_timer_left_ms(&client->reconnect_timer);
}

iot_status tarn_iot_mqtt_attempt_reconnect(tarn_iot_mqtt_client* client) {
    if (client == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (mqtt_counts_as_connected(client->state)) {
        return IOT_E_ALREADY_CONNECTED;
    }
    iot_status connected = tarn_iot_mqtt_connect(client, nullptr);
    if (client->state == MQTT_STATE_IDLE) {
        iot_status status = tarn_iot_mqtt_resubscribe(client);
        return status != IOT_OK ? status : IOT_ST_RECONNECTED;
    }
    if (client->state == MQTT_STATE_LOST) {
        client->state = MQTT_STATE_RECONNECT_WAIT;
    }
    return refuses_credentials(connected) ? connected : IOT_ST_RECONNECT_PENDING;
}

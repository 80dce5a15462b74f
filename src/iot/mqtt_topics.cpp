// Which subscriptions a received topic reaches: the filter rule ('+' one level, '#' the rest),
// the index that finds an entry without walking the table, and the delivery to the handlers.
#include <algorithm>
#include <cstring>

#include "iot/mqtt_client.h"
#include "iot/mqtt_client_internal.h"

namespace {

// Turns a received topic into handler calls. Filters without wildcards live in a hash table probed
// linearly, filters holding '+' or '#' in a separate list, and both store positions in the
// client's subscription table. Delivery hashes the topic, gathers matches from its probe chain and
// from the list, then calls the handlers in table order. Adding an entry also indexes it, while
// removing one only empties it: the index keeps naming it until it is rebuilt, so lookups skip
// entries without a filter.
bool has_wildcard(const char* topic_filter, uint16_t filter_len) {
    return std::memchr(topic_filter, '+', filter_len) != nullptr ||
           std::memchr(topic_filter, '#', filter_len) != nullptr;
}

// FNV-1a over the bytes, reduced to a slot of the filter index.
size_t filter_slot(const char* text, uint16_t length) {
    // Filters and topics go through the same hash, so a plain filter equal to a topic starts on
    // the same slot.
    uint32_t hash = 2166136261u;
    for (uint16_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<unsigned char>(text[i])) * 16777619u;
    }
    // The mask stands in for a modulo, which needs TARN_IOT_MQTT_FILTER_SLOTS to be a power of
    // two.
    return hash & (TARN_IOT_MQTT_FILTER_SLOTS - 1);
}

bool entry_matches(const tarn_iot_mqtt_subscription& entry, const char* topic, uint16_t topic_len) {
    // An index slot may still name an entry that has been emptied since; it matches nothing.
    if (entry.topic_filter == nullptr || entry.message_handler == nullptr) {
        return false;
    }
    bool exact =
        entry.filter_len == topic_len && std::memcmp(entry.topic_filter, topic, topic_len) == 0;
    return exact || mqtt_topic_matches(entry.topic_filter, entry.filter_len, topic, topic_len);
}

}  // namespace

// Walks both texts once, without backtracking: '+' consumes up to the next '/', '#' everything
// left. With "a/+/c" and "a/bcd/c", '+' moves topic_pos from 2 to 4, the last byte of "bcd", and
// the shared increments then put both sides on the second '/'.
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
            // Stops on the last byte, so that the increment below ends exactly at topic_len.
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
    // Both must be used up: "a/b" against the topic "a/b/c" leaves topic bytes, "a/b/c" against
    // "a/b" leaves filter bytes.
    return topic_pos == topic_len && filter_pos == filter_len;
}

// The entry must hold a filter already, as its text decides between the wildcard list and the hash
// table.
void mqtt_index_entry(tarn_iot_mqtt_client* client, size_t index) {
    const tarn_iot_mqtt_subscription& entry = client->subscriptions[index];
    if (has_wildcard(entry.topic_filter, entry.filter_len)) {
        client->wildcard_entries[client->wildcard_count++] = static_cast<uint16_t>(index);
        return;
    }
    size_t slot = filter_slot(entry.topic_filter, entry.filter_len);
    // Takes the next free slot, wrapping at the end. This loop and the lookups stop only at a zero
    // slot, so the table must keep at least one.
    while (client->filter_index[slot] != 0) {
        slot = (slot + 1) & (TARN_IOT_MQTT_FILTER_SLOTS - 1);
    }
    // Stored plus one because 0 marks a free slot: entry 0 is kept as 1, and the readers subtract
    // it again.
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

// Fills the lowest empty entry and returns its position, or -1 when the table is full. Only the
// topic_filter pointer is copied, so its text must outlive the entry.
int mqtt_add_subscription(tarn_iot_mqtt_client* client, const tarn_iot_mqtt_subscription& entry) {
    for (size_t index = 0; index < TARN_IOT_MQTT_MAX_SUBSCRIPTIONS; ++index) {
        if (client->subscriptions[index].topic_filter == nullptr) {
            client->subscriptions[index] = entry;
            ++client->subscription_generation[index];
            mqtt_index_entry(client, index);
            return static_cast<int>(index);
        }
    }
    return -1;
}

void mqtt_remove_subscription(tarn_iot_mqtt_client* client, size_t index) {
    client->subscriptions[index] = tarn_iot_mqtt_subscription{};
    // Adding counts up too, so an entry removed and refilled reads two higher: a remembered
    // position can be told from its new occupant.
    ++client->subscription_generation[index];
}

// Compares the filters as text, not as patterns: "a/+" finds only an entry written "a/+". The
// handler and its data must be equal too, so one filter may have several entries.
int mqtt_find_subscription(const tarn_iot_mqtt_client* client, const char* topic_filter,
                           uint16_t filter_len, tarn_iot_mqtt_message_handler handler,
                           void* handler_data) {
    auto holds = [&](uint16_t index) {
        const tarn_iot_mqtt_subscription& entry = client->subscriptions[index];
        return entry.topic_filter != nullptr && entry.message_handler == handler &&
               entry.handler_data == handler_data && entry.filter_len == filter_len &&
               std::memcmp(entry.topic_filter, topic_filter, filter_len) == 0;
    };
    // The same split as in mqtt_index_entry; a wildcard filter is not in the hash table.
    if (has_wildcard(topic_filter, filter_len)) {
        for (uint16_t i = 0; i < client->wildcard_count; ++i) {
            if (holds(client->wildcard_entries[i])) {
                return client->wildcard_entries[i];
            }
        }
        return -1;
    }
    for (size_t slot = filter_slot(topic_filter, filter_len); client->filter_index[slot] != 0;
         slot = (slot + 1) & (TARN_IOT_MQTT_FILTER_SLOTS - 1)) {
        uint16_t index = static_cast<uint16_t>(client->filter_index[slot] - 1);
        if (holds(index)) {
            return index;
        }
    }
    return -1;
}

size_t mqtt_free_subscriptions(const tarn_iot_mqtt_client* client) {
    size_t free_entries = 0;
    for (const tarn_iot_mqtt_subscription& entry : client->subscriptions) {
        free_entries += entry.topic_filter == nullptr ? 1 : 0;
    }
    return free_entries;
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
    // Probe order follows the hashes and wildcards come last; sorting restores table order, so a
    // wildcard at 2 runs before a plain filter at 5.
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
    // Put back before the state is looked at, so that the early return restores it too.
    client->read_base = previous_base;
    // A handler that left another state behind, by disconnecting for instance, keeps it: restoring
    // the previous one would hide the change. A nested delivery that ends normally puts DELIVERING
    // back and passes this test.
    if (client->state != MQTT_STATE_DELIVERING) {
        return IOT_E_STATE_CHANGED;
    }
    client->state = previous_state;
    return IOT_OK;
}

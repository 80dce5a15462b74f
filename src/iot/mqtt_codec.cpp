#include "iot/mqtt_codec.h"

#include <cstring>

// The initialisers are positional, so they must follow the field order of the struct. The null
// client id with length 0 passes the pairing test in mqtt_put_connect and goes out as an empty
// string, 00 00.
const tarn_iot_mqtt_connect_params tarn_iot_mqtt_connect_params_default = {
    MQTT_PROTOCOL_LEVEL_311,        nullptr, 0, 60,      1, 0,
    {nullptr, 0, nullptr, 0, 0, 0}, nullptr, 0, nullptr, 0,
};

namespace {

// Four digits of seven bits hold at most 128^4 - 1, which is this value; a longer packet cannot be
// expressed on the wire.
constexpr uint32_t kMaxRemainingLength = 268435455;
// CONNECT's variable header: the protocol name as a string (00 04 'MQTT'), the level, the
// flags and the keep-alive (two bytes).
constexpr uint32_t kConnectVariableHeader = 6 + 1 + 1 + 2;

// Reads the fixed header and checks that the whole packet lies inside the capacity.
// On success *body points behind the length field and *end at the packet's end.
iot_status read_fixed_header(const unsigned char* buffer, size_t capacity,
                             uint32_t* remaining_length, const unsigned char** body,
                             const unsigned char** end) {
    size_t length_bytes = 0;
    // The capacity must be at least 1 here or capacity - 1 would wrap; open_packet ensures it, as
    // its callers ask for 4 or 5 bytes at least.
    iot_status status =
        mqtt_get_remaining_length(buffer + 1, capacity - 1, remaining_length, &length_bytes);
    if (status != IOT_OK) {
        return status;
    }
    // The subtraction cannot wrap, because the length field was read from within capacity - 1
    // bytes. With a capacity of 4 and a one-byte length field, a remaining length of up to 2
    // passes. Bytes behind the packet's end are allowed, so the capacity may be that of a larger
    // buffer.
    if (*remaining_length > capacity - 1 - length_bytes) {
        return IOT_E_RX_LENGTH;
    }
    *body = buffer + 1 + length_bytes;
    *end = *body + *remaining_length;
    return IOT_OK;
}

// The checks every reader starts with, in this order: enough bytes for the smallest packet of
// its kind, the packet type (any_type accepts every type), then the fixed header.
constexpr int any_type = -1;

// min_capacity is a demand on the buffer, not on the packet: in a large buffer a packet with
// remaining length 0 still passes. Each reader therefore has to test the remaining length, or the
// distance to end, before it touches the body.
iot_status open_packet(const unsigned char* buffer, size_t capacity, size_t min_capacity,
                       int expected_type, uint32_t* remaining_length, const unsigned char** body,
                       const unsigned char** end) {
    if (capacity < min_capacity) {
        return IOT_E_RX_LENGTH;
    }
    // Compared as int because any_type is -1, which no header byte can give: its high four bits
    // are 0 to 15. The low four flag bits are not checked.
    if (expected_type != any_type &&
        static_cast<int>(mqtt_packet_type(buffer[0])) != expected_type) {
        return IOT_E_FAIL;
    }
    return read_fixed_header(buffer, capacity, remaining_length, body, end);
}

// The caller must have made sure that two bytes are there. 01 2C gives 1 * 256 + 44 = 300.
uint16_t get_u16(const unsigned char* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Header byte and remaining length for a packet of the given remaining length; advances the
// cursor.
void put_fixed_header(unsigned char** cursor, unsigned char header, uint32_t remaining_length) {
    **cursor = header;
    // The cursor has to pass the header byte first, since the length field is written where it
    // then points.
    ++*cursor;
    *cursor += mqtt_put_remaining_length(*cursor, remaining_length);
}

}  // namespace

// For 300 the first digit is 300 & 0x7F = 44, sent as 0xAC because 2 is left over, then 0x02 ends
// the field. A value above 268,435,455 would be cut off after four bytes with bit 7 still set, so
// callers must keep below that.
size_t mqtt_put_remaining_length(unsigned char* buffer, uint32_t value) {
    size_t written = 0;
    // The body runs before the test so that the value 0 still produces its one byte.
    do {
        unsigned char digit = static_cast<unsigned char>(value & MQTT_LENGTH_DIGIT);
        value >>= 7;
        if (value > 0) {
            digit |= MQTT_LENGTH_CONTINUES;
        }
        buffer[written++] = digit;
    } while (value > 0 && written < MQTT_LENGTH_MAX_BYTES);
    return written;
}

// Reverses mqtt_put_remaining_length: AC 02 gives 44 * 1 + 2 * 128 = 300 with two bytes used. On
// failure neither output is changed.
iot_status mqtt_get_remaining_length(const unsigned char* bytes, size_t available, uint32_t* value,
                                     size_t* bytes_used) {
    if (bytes == nullptr || value == nullptr || bytes_used == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t result = 0;
    // Takes the values 1, 128, 16,384 and 2,097,152 for the four digits, so neither it nor the sum
    // can overflow 32 bits.
    uint32_t multiplier = 1;
    for (size_t index = 0; index < MQTT_LENGTH_MAX_BYTES; ++index) {
        // Tested before each byte is read, so a field cut off by the end of the buffer is told
        // apart from one that is too long.
        if (index >= available) {
            return IOT_E_RX_LENGTH;
        }
        result += static_cast<uint32_t>(bytes[index] & MQTT_LENGTH_DIGIT) * multiplier;
        if ((bytes[index] & MQTT_LENGTH_CONTINUES) == 0) {
            *value = result;
            *bytes_used = index + 1;
            return IOT_OK;
        }
        multiplier *= 128;
    }
    return IOT_E_REMAINING_LENGTH;
}

// The limits are 2^7, 2^14 and 2^21, the points where mqtt_put_remaining_length needs one more
// byte; the two must agree, as the builders rely on this size for their capacity test. 127 gives
// 129 bytes, 128 gives 131.
size_t mqtt_packet_size(uint32_t remaining_length) {
    size_t length_bytes = 4;
    if (remaining_length < 128) {
        length_bytes = 1;
    } else if (remaining_length < 16384) {
        length_bytes = 2;
    } else if (remaining_length < 2097152) {
        length_bytes = 3;
    }
    return 1 + length_bytes + static_cast<size_t>(remaining_length);
}

// The result is an int so that a negative status and a header byte can share it; mqtt_put_empty
// tests for the sign. A QoS other than 1 leaves the QoS bits clear, so a caller must turn down
// higher values itself, as mqtt_put_publish does.
int mqtt_header_byte(uint32_t type, uint32_t qos, uint8_t retained) {
    if (type < MQTT_CONNECT || type > MQTT_DISCONNECT) {
        return IOT_E_FAIL;
    }
    unsigned flags = 0;
    if (qos == 1) {
        flags |= MQTT_PUBLISH_QOS_1;
    }
    if (retained == 1) {
        flags |= MQTT_PUBLISH_RETAIN;
    }
    return mqtt_fixed_header(type, flags);
}

void mqtt_put_u16(unsigned char** cursor, uint16_t value) {
    (*cursor)[0] = static_cast<unsigned char>(value >> 8);
    (*cursor)[1] = static_cast<unsigned char>(value & 0xFF);
    *cursor += 2;
}

void mqtt_put_string(unsigned char** cursor, const char* text, uint16_t text_len) {
    mqtt_put_u16(cursor, text_len);
    // With length 0 the text may be null, and memcpy must not be given a null pointer even for no
    // bytes.
    if (text_len > 0) {
        std::memcpy(*cursor, text, text_len);
        *cursor += text_len;
    }
}

// The text is not copied and not terminated, so it is only usable together with its length. On
// failure the cursor stays where it was.
iot_status mqtt_get_string(const unsigned char** cursor, const unsigned char* end,
                           const char** text, uint16_t* text_len) {
    if (end - *cursor < 2) {
        return IOT_E_FAIL;
    }
    uint16_t length = get_u16(*cursor);
    // Compares distances instead of forming a pointer that might lie beyond the buffer. With 00 03
    // 'a' 'b' left, 2 bytes follow the length but 3 are announced, so it fails.
    if (end - (*cursor + 2) < length) {
        return IOT_E_FAIL;
    }
    *text = reinterpret_cast<const char*>(*cursor + 2);
    *text_len = length;
    *cursor += 2 + length;
    return IOT_OK;
}

iot_status mqtt_put_connect(unsigned char* buffer, size_t capacity,
                            const tarn_iot_mqtt_connect_params* options, size_t* out_len) {
    if (buffer == nullptr || options == nullptr || out_len == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if ((options->client_id == nullptr) != (options->client_id_len == 0)) {
        return IOT_E_NULL_ARG;
    }
    if (options->protocol_level != MQTT_PROTOCOL_LEVEL_311) {
        return IOT_E_CONNACK_PROTOCOL;
    }
    const tarn_iot_mqtt_will_options& will = options->will;
    // The will's fields are looked at only when the flag is set; otherwise they may hold anything.
    if (options->will_flag != 0) {
        if ((will.topic == nullptr && will.topic_len > 0) ||
            (will.message == nullptr && will.message_len > 0)) {
            return IOT_E_NULL_ARG;
        }
        // The will's QoS has two bits in the flags byte: 3 is no valid QoS, and 4 would spill into
        // the retain bit.
        if (will.qos > 2) {
            return IOT_E_FAIL;
        }
    }
    if ((options->username == nullptr && options->username_len > 0) ||
        (options->password == nullptr && options->password_len > 0)) {
        return IOT_E_NULL_ARG;
    }

    // An eight-character client id without the optional parts gives 10 + 2 + 8 = 20. Even with all
    // five texts at 65,535 bytes the sum is 327,695, far from overflowing and from the protocol's
    // limit.
    uint32_t remaining_length = kConnectVariableHeader + 2 + options->client_id_len;
    if (options->will_flag != 0) {
        remaining_length += 2 + will.topic_len + 2 + will.message_len;
    }
    // The pointer decides, not the length: a non-null user name of length 0 is sent as an empty
    // string. The same tests are repeated for the flags and for the writing below, and all three
    // must agree, or the announced length and the bytes sent differ.
    if (options->username != nullptr) {
        remaining_length += 2 + options->username_len;
    }
    if (options->password != nullptr) {
        remaining_length += 2 + options->password_len;
    }
    // The last check before the buffer is touched; a refused CONNECT leaves it unchanged.
    if (mqtt_packet_size(remaining_length) > capacity) {
        return IOT_E_TX_BUFFER_SMALL;
    }

    unsigned char flags = 0;
    if (options->clean_session != 0) {
        flags |= MQTT_CONNECT_CLEAN_SESSION;
    }
    if (options->will_flag != 0) {
        flags |= MQTT_CONNECT_WILL;
        flags |= static_cast<unsigned char>(will.qos << MQTT_CONNECT_WILL_QOS_SHIFT);
        if (will.retained != 0) {
            flags |= MQTT_CONNECT_WILL_RETAIN;
        }
    }
    if (options->password != nullptr) {
        flags |= MQTT_CONNECT_PASSWORD;
    }
    if (options->username != nullptr) {
        flags |= MQTT_CONNECT_USERNAME;
    }

    unsigned char* cursor = buffer;
    put_fixed_header(&cursor, MQTT_HEADER_CONNECT, remaining_length);
    mqtt_put_string(&cursor, "MQTT", 4);
    *cursor++ = static_cast<unsigned char>(options->protocol_level);
    *cursor++ = flags;
    mqtt_put_u16(&cursor, options->keep_alive_s);
    // The protocol fixes the order of the payload: client id, will topic, will message, user name,
    // password. The broker tells the optional ones apart only by the flags byte.
    mqtt_put_string(&cursor, options->client_id, options->client_id_len);
    if (options->will_flag != 0) {
        mqtt_put_string(&cursor, will.topic, will.topic_len);
        mqtt_put_string(&cursor, will.message, will.message_len);
    }
    if (options->username != nullptr) {
        mqtt_put_string(&cursor, options->username, options->username_len);
    }
    if (options->password != nullptr) {
        mqtt_put_string(&cursor, options->password, options->password_len);
    }
    *out_len = static_cast<size_t>(cursor - buffer);
    return IOT_OK;
}

iot_status mqtt_get_connack(iot_status* connack_status, const unsigned char* buffer,
                            size_t capacity) {
    if (connack_status == nullptr || buffer == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t remaining_length = 0;
    const unsigned char* body = nullptr;
    const unsigned char* end = nullptr;
    iot_status status =
        open_packet(buffer, capacity, 4, MQTT_CONNACK, &remaining_length, &body, &end);
    if (status != IOT_OK) {
        return status;
    }
    // Besides rejecting malformed packets, this guarantees that body[1] lies inside the packet.
    if (remaining_length != 2) {
        return IOT_E_REMAINING_LENGTH;
    }
    // The return code is the second byte; the first, which holds the session-present flag, is not
    // evaluated.
    switch (body[1]) {
        case 0:
            *connack_status = IOT_ST_CONNACK_ACCEPTED;
            break;
        case 1:
            *connack_status = IOT_E_CONNACK_PROTOCOL;
            break;
        case 2:
            *connack_status = IOT_E_CONNACK_IDENTIFIER;
            break;
        case 3:
            *connack_status = IOT_E_CONNACK_UNAVAILABLE;
            break;
        case 4:
            *connack_status = IOT_E_CONNACK_CREDENTIALS;
            break;
        case 5:
            *connack_status = IOT_E_CONNACK_NOT_AUTHORIZED;
            break;
        default:
            *connack_status = IOT_E_CONNACK_UNKNOWN;
            break;
    }
    return IOT_OK;
}

// The returned text is a string literal, so it stays valid and must not be freed.
const char* mqtt_connack_refusal(iot_status connack_status, int* return_code) {
    struct Refusal {
        iot_status status;
        const char* words;
    };
    // The position gives the return code, index + 1, so the order must match the cases in
    // mqtt_get_connack: the credentials entry at index 3 is code 4.
    static const Refusal kRefusals[] = {
        {IOT_E_CONNACK_PROTOCOL, "unacceptable protocol version"},
        {IOT_E_CONNACK_IDENTIFIER, "identifier rejected"},
        {IOT_E_CONNACK_UNAVAILABLE, "server unavailable"},
        {IOT_E_CONNACK_CREDENTIALS, "bad user name or password"},
        {IOT_E_CONNACK_NOT_AUTHORIZED, "not authorized"},
    };
    for (size_t index = 0; index < sizeof kRefusals / sizeof kRefusals[0]; ++index) {
        if (kRefusals[index].status == connack_status) {
            if (return_code != nullptr) {
                *return_code = static_cast<int>(index) + 1;
            }
            return kRefusals[index].words;
        }
    }
    if (return_code != nullptr) {
        *return_code = 0;
    }
    return "unknown return code";
}

iot_status mqtt_put_publish(unsigned char* buffer, size_t capacity, uint32_t qos, uint8_t retained,
                            uint16_t packet_id, const char* topic, uint16_t topic_len,
                            const unsigned char* payload, size_t payload_len, size_t* out_len) {
    if (buffer == nullptr || payload == nullptr || out_len == nullptr ||
        (topic == nullptr && topic_len > 0)) {
        return IOT_E_NULL_ARG;
    }
    if (qos > 1) {
        return IOT_E_FAIL;
    }
    // Added up in 64 bits so that a large payload_len is compared in full before it is narrowed.
    // Topic "a/b" at QoS 1 with four payload bytes gives 2 + 3 + 2 + 4 = 11, a packet of 13 bytes.
    uint64_t remaining = 2ULL + topic_len + (qos > 0 ? 2 : 0) + payload_len;
    // The limit is tested first, which makes the cast to 32 bits in the second test lossless.
    if (remaining > kMaxRemainingLength ||
        mqtt_packet_size(static_cast<uint32_t>(remaining)) > capacity) {
        return IOT_E_TX_BUFFER_SMALL;
    }
    // The status case cannot occur here, as the type is a constant in range, so the cast keeps the
    // whole header byte.
    unsigned char header =
        static_cast<unsigned char>(mqtt_header_byte(MQTT_PUBLISH, qos, retained));
    unsigned char* cursor = buffer;
    put_fixed_header(&cursor, header, static_cast<uint32_t>(remaining));
    mqtt_put_string(&cursor, topic, topic_len);
    if (qos > 0) {
        mqtt_put_u16(&cursor, packet_id);
    }
    if (payload_len > 0) {
        std::memcpy(cursor, payload, payload_len);
        cursor += payload_len;
    }
    *out_len = static_cast<size_t>(cursor - buffer);
    return IOT_OK;
}

iot_status mqtt_get_publish(uint8_t* dup, uint32_t* qos, uint8_t* retained, uint16_t* packet_id,
                            const char** topic, uint16_t* topic_len, const unsigned char** payload,
                            uint32_t* payload_len, const unsigned char* buffer, size_t capacity) {
    if (dup == nullptr || qos == nullptr || retained == nullptr || packet_id == nullptr ||
        topic == nullptr || topic_len == nullptr || payload == nullptr || payload_len == nullptr ||
        buffer == nullptr) {
        return IOT_E_FAIL;
    }
    uint32_t remaining_length = 0;
    const unsigned char* cursor = nullptr;
    const unsigned char* end = nullptr;
    iot_status status =
        open_packet(buffer, capacity, 4, MQTT_PUBLISH, &remaining_length, &cursor, &end);
    if (status != IOT_OK) {
        return status;
    }
    // Header 0x32 shifted right by 1 is 0x19, and its low two bits give QoS 1. QoS 2 is not
    // refused here but reported to the caller.
    uint32_t packet_qos = (buffer[0] >> MQTT_PUBLISH_QOS_SHIFT) & MQTT_PUBLISH_QOS_MASK;
    if (packet_qos == 3) {
        return IOT_E_FAIL;  // malformed: no such QoS
    }
    const char* topic_text = nullptr;
    uint16_t topic_length = 0;
    // Moves the cursor past the topic, so that what follows is the packet id or, at QoS 0, already
    // the payload.
    status = mqtt_get_string(&cursor, end, &topic_text, &topic_length);
    if (status != IOT_OK) {
        return status;
    }
    uint16_t id = 0;
    // A QoS 0 PUBLISH has no id field; reading one would take away the first two payload bytes.
    // What remains after this step is the payload: with remaining length 11, a three-byte topic
    // and an id, 11 - 5 - 2 = 4 bytes.
    if (packet_qos > 0) {
        if (end - cursor < 2) {
            return IOT_E_FAIL;
        }
        id = get_u16(cursor);
        cursor += 2;
    }
    *dup = (buffer[0] & MQTT_PUBLISH_DUP) != 0 ? 1 : 0;
    *qos = packet_qos;
    *retained = (buffer[0] & MQTT_PUBLISH_RETAIN) != 0 ? 1 : 0;
    *packet_id = id;
    *topic = topic_text;
    *topic_len = topic_length;
    *payload = cursor;
    *payload_len = static_cast<uint32_t>(end - cursor);
    return IOT_OK;
}

iot_status mqtt_put_puback(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                           size_t* out_len) {
    if (buffer == nullptr || out_len == nullptr) {
        return IOT_E_NULL_ARG;
    }
    // The size is fixed: header byte, one length byte and the two bytes of the id.
    if (capacity < 4) {
        return IOT_E_TX_BUFFER_SMALL;
    }
    unsigned char* cursor = buffer;
    put_fixed_header(&cursor, MQTT_HEADER_PUBACK, 2);
    mqtt_put_u16(&cursor, packet_id);
    *out_len = 4;
    return IOT_OK;
}

iot_status mqtt_get_ack(uint8_t* type, uint8_t* dup, uint16_t* packet_id,
                        const unsigned char* buffer, size_t capacity) {
    if (type == nullptr || dup == nullptr || packet_id == nullptr || buffer == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t remaining_length = 0;
    const unsigned char* body = nullptr;
    const unsigned char* end = nullptr;
    // Any type is let through because several acknowledgements share this layout; the type found
    // is handed back.
    iot_status status = open_packet(buffer, capacity, 4, any_type, &remaining_length, &body, &end);
    if (status != IOT_OK) {
        return status;
    }
    // Keeps get_u16 inside the packet. A longer body is accepted and the bytes behind the id are
    // ignored.
    if (remaining_length < 2) {
        return IOT_E_FAIL;
    }
    *type = static_cast<uint8_t>(mqtt_packet_type(buffer[0]));
    *dup = (buffer[0] & MQTT_PUBLISH_DUP) != 0 ? 1 : 0;
    *packet_id = get_u16(body);
    return IOT_OK;
}

iot_status mqtt_put_subscribe(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                              const char* topic_filter, uint16_t filter_len, uint32_t qos,
                              size_t* out_len) {
    if (buffer == nullptr || out_len == nullptr || (topic_filter == nullptr && filter_len > 0)) {
        return IOT_E_NULL_ARG;
    }
    if (qos > 1) {
        return IOT_E_FAIL;
    }
    // Packet id, filter length, filter and one byte for the requested QoS: "a/b" gives 2 + 2 + 3 +
    // 1 = 8, a packet of 10 bytes.
    uint32_t remaining_length = 2 + 2 + static_cast<uint32_t>(filter_len) + 1;
    if (mqtt_packet_size(remaining_length) > capacity) {
        return IOT_E_TX_BUFFER_SMALL;
    }
    unsigned char* cursor = buffer;
    put_fixed_header(&cursor, MQTT_HEADER_SUBSCRIBE, remaining_length);
    mqtt_put_u16(&cursor, packet_id);
    mqtt_put_string(&cursor, topic_filter, filter_len);
    *cursor++ = static_cast<unsigned char>(qos);
    *out_len = static_cast<size_t>(cursor - buffer);
    return IOT_OK;
}

iot_status mqtt_get_suback(uint16_t* packet_id, uint32_t* count, uint32_t* granted_codes,
                           const unsigned char* buffer, size_t capacity) {
    if (packet_id == nullptr || count == nullptr || granted_codes == nullptr || buffer == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t remaining_length = 0;
    const unsigned char* cursor = nullptr;
    const unsigned char* end = nullptr;
    iot_status status =
        open_packet(buffer, capacity, 5, MQTT_SUBACK, &remaining_length, &cursor, &end);
    if (status != IOT_OK) {
        return status;
    }
    // A remaining length of exactly 2 passes and gives a count of 0, so the caller must look at
    // the count before it uses a granted code.
    if (remaining_length < 2) {
        return IOT_E_FAIL;
    }
    uint16_t id = get_u16(cursor);
    cursor += 2;
    uint32_t codes = 0;
    for (; cursor < end; ++cursor) {
        // Tested before the store, so a third code never lands outside the two-entry array. When
        // this fails, both entries have been overwritten but the packet id and the count have not.
        if (codes == 2) {
            return IOT_E_FAIL;
        }
        granted_codes[codes++] = *cursor;
    }
    *packet_id = id;
    *count = codes;
    return IOT_OK;
}

iot_status mqtt_put_unsubscribe(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                                const char* topic_filter, uint16_t filter_len, size_t* out_len) {
    if (buffer == nullptr || out_len == nullptr || (topic_filter == nullptr && filter_len > 0)) {
        return IOT_E_NULL_ARG;
    }
    // Like SUBSCRIBE but without the QoS byte: "a/b" gives 7, a packet of 9 bytes.
    uint32_t remaining_length = 2 + 2 + static_cast<uint32_t>(filter_len);
    if (mqtt_packet_size(remaining_length) > capacity) {
        return IOT_E_TX_BUFFER_SMALL;
    }
    unsigned char* cursor = buffer;
    put_fixed_header(&cursor, MQTT_HEADER_UNSUBSCRIBE, remaining_length);
    mqtt_put_u16(&cursor, packet_id);
    mqtt_put_string(&cursor, topic_filter, filter_len);
    *out_len = static_cast<size_t>(cursor - buffer);
    return IOT_OK;
}

namespace {

// Remaining length of a SUBSCRIBE (with_qos) or UNSUBSCRIBE of the filters; IOT_E_NULL_ARG for
// a filter without text, IOT_E_FAIL for a QoS above 1 in a SUBSCRIBE.
iot_status filters_length(const tarn_iot_mqtt_topic_filter* filters, size_t count, bool with_qos,
                          uint32_t* remaining_length) {
    uint64_t length = 2;  // the packet id
    for (size_t i = 0; i < count; ++i) {
        if (filters[i].text == nullptr || filters[i].text_len == 0) {
            return IOT_E_NULL_ARG;
        }
        if (with_qos && filters[i].qos > 1) {
            return IOT_E_FAIL;
        }
        length += 2 + static_cast<uint64_t>(filters[i].text_len) + (with_qos ? 1 : 0);
        if (length > kMaxRemainingLength) {
            return IOT_E_TX_BUFFER_SMALL;
        }
    }
    *remaining_length = static_cast<uint32_t>(length);
    return IOT_OK;
}

iot_status put_filters(unsigned char* buffer, size_t capacity, unsigned char header,
                       uint16_t packet_id, const tarn_iot_mqtt_topic_filter* filters, size_t count,
                       bool with_qos, size_t* out_len) {
    if (buffer == nullptr || out_len == nullptr || filters == nullptr || count == 0) {
        return IOT_E_NULL_ARG;
    }
    uint32_t remaining_length = 0;
    iot_status status = filters_length(filters, count, with_qos, &remaining_length);
    if (status != IOT_OK) {
        return status;
    }
    if (mqtt_packet_size(remaining_length) > capacity) {
        return IOT_E_TX_BUFFER_SMALL;
    }
    unsigned char* cursor = buffer;
    put_fixed_header(&cursor, header, remaining_length);
    mqtt_put_u16(&cursor, packet_id);
    for (size_t i = 0; i < count; ++i) {
        mqtt_put_string(&cursor, filters[i].text, filters[i].text_len);
        if (with_qos) {
            *cursor++ = static_cast<unsigned char>(filters[i].qos);
        }
    }
    *out_len = static_cast<size_t>(cursor - buffer);
    return IOT_OK;
}

}  // namespace

iot_status mqtt_put_subscribe_filters(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                                      const tarn_iot_mqtt_topic_filter* filters, size_t count,
                                      size_t* out_len) {
    return put_filters(buffer, capacity, MQTT_HEADER_SUBSCRIBE, packet_id, filters, count, true,
                       out_len);
}

iot_status mqtt_put_unsubscribe_filters(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                                        const tarn_iot_mqtt_topic_filter* filters, size_t count,
                                        size_t* out_len) {
    return put_filters(buffer, capacity, MQTT_HEADER_UNSUBSCRIBE, packet_id, filters, count, false,
                       out_len);
}

iot_status mqtt_get_suback_codes(uint16_t* packet_id, uint8_t* codes, size_t codes_room,
                                 size_t* count, const unsigned char* buffer, size_t capacity) {
    if (packet_id == nullptr || codes == nullptr || count == nullptr || buffer == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t remaining_length = 0;
    const unsigned char* cursor = nullptr;
    const unsigned char* end = nullptr;
    iot_status status =
        open_packet(buffer, capacity, 4, MQTT_SUBACK, &remaining_length, &cursor, &end);
    if (status != IOT_OK) {
        return status;
    }
    if (remaining_length < 2) {
        return IOT_E_FAIL;
    }
    size_t code_count = remaining_length - 2;
    if (code_count > codes_room) {
        return IOT_E_FAIL;
    }
    *packet_id = get_u16(cursor);
    std::memcpy(codes, cursor + 2, code_count);
    *count = code_count;
    return IOT_OK;
}

iot_status mqtt_put_empty(unsigned char* buffer, size_t capacity, uint32_t type, size_t* out_len) {
    if (buffer == nullptr || out_len == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (capacity < 4) {
        return IOT_E_TX_BUFFER_SMALL;
    }
    // The type is checked for its range only, and the flags are 0, so this suits PINGREQ and
    // DISCONNECT: 12 * 16 = 192 is 0xC0.
    int header = mqtt_header_byte(type, 0, 0);
    if (header < 0) {
        return IOT_E_FAIL;
    }
    buffer[0] = static_cast<unsigned char>(header);
    buffer[1] = 0;
    *out_len = 2;
    return IOT_OK;
}

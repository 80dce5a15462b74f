// MQTT 3.1.1 packet codec: pure functions that build and read the packets the client uses in
// caller-owned buffers. Nothing here allocates or touches the network. Multi-byte integers on
// the wire are big-endian; a string is a u16 length followed by that many bytes.
//
// Every put function writes one complete packet at the buffer's start and returns its length
// through out_len; every get function reads one complete packet from the buffer's start and
// never reads past the end that the packet's remaining length gives (nor past the capacity).
// Pointers handed out by get functions point into the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "iot/iot_status.h"

// Packet types (the high four bits of the fixed header byte).
enum {
    MQTT_CONNECT = 1,
    MQTT_CONNACK = 2,
    MQTT_PUBLISH = 3,
    MQTT_PUBACK = 4,
    MQTT_PUBREC = 5,
    MQTT_PUBREL = 6,
    MQTT_PUBCOMP = 7,
    MQTT_SUBSCRIBE = 8,
    MQTT_SUBACK = 9,
    MQTT_UNSUBSCRIBE = 10,
    MQTT_UNSUBACK = 11,
    MQTT_PINGREQ = 12,
    MQTT_PINGRESP = 13,
    MQTT_DISCONNECT = 14,
};

// The only protocol level spoken: MQTT 3.1.1.
constexpr uint32_t MQTT_PROTOCOL_LEVEL_311 = 4;

// ---- the fixed header --------------------------------------------------------------------------
// Its first byte holds the packet type in the high four bits and the type's flags in the low
// four; a remaining length of 1 to 4 bytes follows.

constexpr unsigned char mqtt_fixed_header(unsigned type, unsigned flags) {
    return static_cast<unsigned char>((type << 4) | flags);
}
constexpr uint32_t mqtt_packet_type(unsigned char header) { return header >> 4; }

// PUBLISH flags: 0x08 a redelivery, QoS in bits 1-2 (0x02 is QoS 1), 0x01 retained.
constexpr unsigned char MQTT_PUBLISH_DUP = 0x08;
constexpr unsigned MQTT_PUBLISH_QOS_SHIFT = 1;
constexpr unsigned char MQTT_PUBLISH_QOS_MASK = 0x03;  // after the shift
constexpr unsigned char MQTT_PUBLISH_QOS_1 = 1 << MQTT_PUBLISH_QOS_SHIFT;
constexpr unsigned char MQTT_PUBLISH_RETAIN = 0x01;
// SUBSCRIBE and UNSUBSCRIBE must carry 0x02 in their flags.
constexpr unsigned char MQTT_FLAGS_SUBSCRIBE = 0x02;

// The header bytes of the packets sent with fixed flags.
constexpr unsigned char MQTT_HEADER_CONNECT = mqtt_fixed_header(MQTT_CONNECT, 0);  // 0x10
constexpr unsigned char MQTT_HEADER_PUBACK = mqtt_fixed_header(MQTT_PUBACK, 0);    // 0x40
constexpr unsigned char MQTT_HEADER_SUBSCRIBE =
    mqtt_fixed_header(MQTT_SUBSCRIBE, MQTT_FLAGS_SUBSCRIBE);  // 0x82
constexpr unsigned char MQTT_HEADER_UNSUBSCRIBE =
    mqtt_fixed_header(MQTT_UNSUBSCRIBE, MQTT_FLAGS_SUBSCRIBE);  // 0xA2

// Remaining length: seven bits of the value per byte, least significant first; bit 7 set on
// every byte but the last.
constexpr unsigned char MQTT_LENGTH_CONTINUES = 0x80;
constexpr unsigned char MQTT_LENGTH_DIGIT = 0x7F;
constexpr size_t MQTT_LENGTH_MAX_BYTES = 4;

// CONNECT flags (the byte behind the protocol level). Bit 0 is reserved.
constexpr unsigned char MQTT_CONNECT_CLEAN_SESSION = 0x02;
constexpr unsigned char MQTT_CONNECT_WILL = 0x04;
constexpr unsigned MQTT_CONNECT_WILL_QOS_SHIFT = 3;  // the will's QoS in bits 3-4
constexpr unsigned char MQTT_CONNECT_WILL_RETAIN = 0x20;
constexpr unsigned char MQTT_CONNECT_PASSWORD = 0x40;
constexpr unsigned char MQTT_CONNECT_USERNAME = 0x80;

// The granted code of a SUBACK that refuses the filter.
constexpr uint32_t MQTT_SUBACK_FAILURE = 0x80;

// The last will. Texts are borrowed: they must outlive every connect that uses them.
typedef struct tarn_iot_mqtt_will_options {
    const char* topic;
    uint16_t topic_len;
    const char* message;
    uint16_t message_len;
    uint8_t retained;
    uint32_t qos;  // 0 to 2
} tarn_iot_mqtt_will_options;

// Connect options. Every text is borrowed, not copied: the client keeps these pointers for all
// later (re)connects, so the texts must live as long as the client may connect.
typedef struct tarn_iot_mqtt_connect_params {
    uint32_t protocol_level;  // must be 4
    const char* client_id;    // may be null, and then client_id_len must be 0
    uint16_t client_id_len;
    uint16_t keep_alive_s;
    uint8_t clean_session;  // non-zero requests a clean session
    uint8_t will_flag;      // non-zero includes the will
    tarn_iot_mqtt_will_options will;
    const char* username;  // null: no user name
    uint16_t username_len;
    const char* password;  // null: no password
    uint16_t password_len;
} tarn_iot_mqtt_connect_params;

// Level 4, no client id, keep-alive 60 s, clean session, no will, no user name, no password.
extern const tarn_iot_mqtt_connect_params tarn_iot_mqtt_connect_params_default;

// One record for a message to publish and for a received one.
typedef struct tarn_iot_mqtt_message {
    uint32_t qos;  // 0 or 1
    uint8_t retained;
    uint8_t dup;                   // filled for received messages; never sent
    uint16_t packet_id;            // QoS 1 only; the client fills it when publishing
    const unsigned char* payload;  // not terminated
    uint32_t payload_len;
} tarn_iot_mqtt_message;

// ---- helpers ---------------------------------------------------------------------------------

// Writes value (at most 268,435,455) as 1 to 4 bytes of 7 bits, least significant group first,
// bit 7 set on all but the last. Returns the bytes written. 128 -> 0x80 0x01; 0 -> 0x00.
size_t mqtt_put_remaining_length(unsigned char* buffer, uint32_t value);

// Reads a remaining length from at most min(4, available) bytes. IOT_OK with *value and
// *bytes_used; IOT_E_REMAINING_LENGTH when a fourth byte still has bit 7 set; IOT_E_RX_LENGTH
// when the field runs past the available bytes. 0xFF 0xFF 0xFF 0x7F -> 268,435,455.
iot_status mqtt_get_remaining_length(const unsigned char* bytes, size_t available, uint32_t* value,
                                     size_t* bytes_used);

// Whole packet size for a remaining length: header byte + length field + remaining.
size_t mqtt_packet_size(uint32_t remaining_length);

// Fixed header byte: type * 16, + 2 for QoS 1, + 1 for retained; IOT_E_FAIL unless type is
// 1 to 14.
int mqtt_header_byte(uint32_t type, uint32_t qos, uint8_t retained);

// Big-endian u16 at *cursor, cursor advanced.
void mqtt_put_u16(unsigned char** cursor, uint16_t value);
// u16 length then the bytes (none for length 0), cursor advanced.
void mqtt_put_string(unsigned char** cursor, const char* text, uint16_t text_len);
// Reads a string at *cursor that must end at or before end; the cursor moves past it.
// IOT_E_FAIL when fewer than 2 bytes remain or the string would run past end.
iot_status mqtt_get_string(const unsigned char** cursor, const unsigned char* end,
                           const char** text, uint16_t* text_len);

// ---- packets ---------------------------------------------------------------------------------

// CONNECT. IOT_E_NULL_ARG for missing arguments or a client id whose pointer and length
// disagree (null with a length, or present with length 0); IOT_E_CONNACK_PROTOCOL for a level
// other than 4; IOT_E_FAIL for a will QoS above 2; IOT_E_TX_BUFFER_SMALL when it does not fit.
// Default options with the id "client01": 10 14 00 04 'MQTT' 04 02 00 3C 00 08 'client01'.
iot_status mqtt_put_connect(unsigned char* buffer, size_t capacity,
                            const tarn_iot_mqtt_connect_params* options, size_t* out_len);

// CONNACK into *connack_status: IOT_ST_CONNACK_ACCEPTED for return code 0, -37 ... -41 for
// 1 ... 5, IOT_E_CONNACK_UNKNOWN for any other. Returns IOT_OK whenever the packet was read;
// IOT_E_RX_LENGTH below 4 bytes, IOT_E_FAIL for another type, IOT_E_REMAINING_LENGTH unless
// the remaining length is 2.
iot_status mqtt_get_connack(iot_status* connack_status, const unsigned char* buffer,
                            size_t capacity);

// A refusal that mqtt_get_connack gave, in the protocol's words: IOT_E_CONNACK_CREDENTIALS is
// return code 4, "bad user name or password". *return_code (when given) receives 1 ... 5, or 0
// for IOT_E_CONNACK_UNKNOWN and any status that is no refusal ("unknown return code").
const char* mqtt_connack_refusal(iot_status connack_status, int* return_code);

// PUBLISH. payload is required even for payload_len 0. IOT_E_FAIL for QoS above 1 (QoS 2 is
// not spoken). A QoS 1 PUBLISH of topic "a/b", id 2, payload "DATA":
// 32 0B 00 03 'a/b' 00 02 'DATA'.
iot_status mqtt_put_publish(unsigned char* buffer, size_t capacity, uint32_t qos, uint8_t retained,
                            uint16_t packet_id, const char* topic, uint16_t topic_len,
                            const unsigned char* payload, size_t payload_len, size_t* out_len);

// Reads a PUBLISH: flags from the header byte, topic, packet id (QoS > 0, else 0) and the
// payload (the rest of the packet, possibly empty). IOT_E_FAIL for missing outputs, another
// type, QoS 3, or a topic or packet id that runs past the packet's end; IOT_E_RX_LENGTH below
// 4 bytes or when the packet runs past the capacity.
iot_status mqtt_get_publish(uint8_t* dup, uint32_t* qos, uint8_t* retained, uint16_t* packet_id,
                            const char** topic, uint16_t* topic_len, const unsigned char** payload,
                            uint32_t* payload_len, const unsigned char* buffer, size_t capacity);

// PUBACK: 40 02 id_hi id_lo. IOT_E_TX_BUFFER_SMALL below 4 bytes.
iot_status mqtt_put_puback(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                           size_t* out_len);

// A two-byte acknowledgement (PUBACK, UNSUBACK): type, dup flag and packet id. The caller
// checks the type. IOT_E_NULL_ARG, IOT_E_RX_LENGTH below 4 bytes, IOT_E_FAIL for a remaining
// length below 2.
iot_status mqtt_get_ack(uint8_t* type, uint8_t* dup, uint16_t* packet_id,
                        const unsigned char* buffer, size_t capacity);

// SUBSCRIBE for one filter: 82 rl id filter qos. IOT_E_FAIL for QoS above 1.
iot_status mqtt_put_subscribe(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                              const char* topic_filter, uint16_t filter_len, uint32_t qos,
                              size_t* out_len);

// SUBACK: packet id and up to two granted codes (room for 2 in granted_codes). IOT_E_NULL_ARG,
// IOT_E_RX_LENGTH below 5 bytes, IOT_E_FAIL for another type, a remaining length below 2 or a
// third code.
iot_status mqtt_get_suback(uint16_t* packet_id, uint32_t* count, uint32_t* granted_codes,
                           const unsigned char* buffer, size_t capacity);

// One filter of a SUBSCRIBE or UNSUBSCRIBE that carries several. The text is borrowed for the
// call only: it is copied into the packet.
typedef struct tarn_iot_mqtt_topic_filter {
    const char* text;
    uint16_t text_len;
    uint32_t qos;  // the requested QoS (0 or 1); not sent in UNSUBSCRIBE
} tarn_iot_mqtt_topic_filter;

// SUBSCRIBE for count filters (at least one), in the order given: 82 rl id, then each filter as
// a string followed by its QoS byte. IOT_E_NULL_ARG for missing arguments, count 0 or a filter
// without text (or of length 0); IOT_E_FAIL for a QoS above 1; IOT_E_TX_BUFFER_SMALL when it
// does not fit. "a/b" at QoS 1 and "c/#" at QoS 0 with id 2:
// 82 0E 00 02 00 03 'a/b' 01 00 03 'c/#' 00.
iot_status mqtt_put_subscribe_filters(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                                      const tarn_iot_mqtt_topic_filter* filters, size_t count,
                                      size_t* out_len);

// SUBACK with any number of return codes: the packet id, and its codes in order into codes
// (room for codes_room), their number into *count. IOT_E_NULL_ARG, IOT_E_RX_LENGTH below 4
// bytes or when the packet runs past the capacity, IOT_E_FAIL for another type, a remaining
// length below 2 or more codes than codes_room. 90 04 00 02 01 80: id 2, codes 1 and 0x80.
iot_status mqtt_get_suback_codes(uint16_t* packet_id, uint8_t* codes, size_t codes_room,
                                 size_t* count, const unsigned char* buffer, size_t capacity);

// UNSUBSCRIBE for one filter: A2 rl id filter.
iot_status mqtt_put_unsubscribe(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                                const char* topic_filter, uint16_t filter_len, size_t* out_len);

// UNSUBSCRIBE for count filters (at least one), in the order given: A2 rl id, then each filter
// as a string (their qos is not read). Statuses as mqtt_put_subscribe_filters, without the QoS
// check. "a/b" and "c/#" with id 3: A2 0C 00 03 00 03 'a/b' 00 03 'c/#'.
iot_status mqtt_put_unsubscribe_filters(unsigned char* buffer, size_t capacity, uint16_t packet_id,
                                        const tarn_iot_mqtt_topic_filter* filters, size_t count,
                                        size_t* out_len);

// A packet without variable header: the header byte and a zero remaining length
// (PINGREQ C0 00, DISCONNECT E0 00). IOT_E_TX_BUFFER_SMALL below 4 bytes.
iot_status mqtt_put_empty(unsigned char* buffer, size_t capacity, uint32_t type, size_t* out_len);

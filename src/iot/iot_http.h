// A small blocking HTTP/1.1 client: one request per call on a fresh connection ("https"
// selects the TLS transport, anything else plain TCP; iot_http_send_over is handed one). No
// connection reuse, no redirects; the status code is left to the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "iot/iot_network.h"
#include "iot/iot_status.h"

typedef struct iot_http_request iot_http_request;

// Receives one body piece (body_data, body_offset, body_len, body_last). 0 continues; any
// other value aborts the request, and iot_http_send returns that value.
typedef int32_t (*iot_http_body_callback)(iot_http_request* request);
// Called once when the end of the response header has been found.
typedef void (*iot_http_headers_callback)(iot_http_request* request);

// Shared by the caller and the client. The caller zero-fills it, sets the input fields and
// passes it to iot_http_send; the client fills the output fields.
struct iot_http_request {
    // out: the current body piece; body_data[body_len] is 0 while on_body runs.
    char* body_data;
    uint32_t body_offset;            // out: body bytes delivered before this piece
    uint32_t body_len;               // out: length of this piece
    uint8_t body_last;               // out: 1 on the final piece
    const char* cookie;              // in: Cookie header value (absent: empty), e.g. "jwt=<token>"
    char set_cookie[1024];           // out: Set-Cookie value, cut at its first ':' and 1,023 chars
    int32_t status_code;             // out: status code; stays 0 until a whole header arrived
    int32_t content_length;          // out: Content-Length (0 when absent)
    char content_type[32];           // out: Content-Type, at most 31 characters
    char transfer_encoding[16];      // out: Transfer-Encoding, at most 15 characters
    uint16_t port;                   // in
    const char* path;                // in: request path, e.g. "/v1/devices"
    const char* scheme;              // in: "https" selects TLS; anything else plain TCP
    const char* ca_file;             // in: TLS's trusted CAs, a PEM file (none: the system's)
    const char* host;                // in: server host name
    void* user_data;                 // in: free for the callbacks
    iot_http_body_callback on_body;  // in: optional; without it the body is not read
    iot_http_headers_callback on_headers;  // in: optional
    // in: where the request's reports go (its transport's too), borrowed; null: standard output
    const iot_reporter* reporter;
    // in: the whole exchange's bound in milliseconds (connect, request, reply head and body);
    // 0: IOT_HTTP_EXCHANGE_MS.
    uint32_t timeout_ms;
    // in: optional; once another thread sets it, the exchange ends at its next read or write.
    const std::atomic<int32_t>* stop;
};

// The default bound of one exchange, from the connect to the body's last byte.
constexpr uint32_t IOT_HTTP_EXCHANGE_MS = 15000;

// Performs one request and blocks until the response has been consumed: a GET when body is
// absent, else a POST of body_len bytes with the given content type. The whole exchange is
// bounded by timeout_ms (15 s unless set), and within it each phase (writing the request,
// writing the body, receiving the header) by 5 seconds; each read of the transport gives up
// after 3 seconds without data, so a reply trickled a byte at a time ends at the bound too.
//
// The body ends after its Content-Length (an explicit 0 is an empty body), at its last chunk,
// at the header for a status that has none (1xx, 204, 304), and otherwise when the peer closes
// the connection; the piece marked last comes only then (an empty one at a close).
//
// Result:
//   IOT_OK               the response was read to its end (judge it by status_code and what
//                        on_body collected);
//   a transport status   connecting, writing or reading failed (IOT_E_TCP_CONNECT,
//                        IOT_E_TLS_CONNECT, IOT_E_UNKNOWN_HOST, IOT_E_HOST_CONNECT,
//                        IOT_E_WRITE, IOT_E_WRITE_TIMEOUT, IOT_E_READ, IOT_E_READ_TIMEOUT, ...);
//                        IOT_E_READ_TIMEOUT also when no complete header came within 5 s;
//   IOT_E_WAIT_TIMEOUT   the exchange was not over within timeout_ms (checked between the
//                        transport's reads and writes, each at most 3 s), or stop was set;
//                        a body that stops before its end (a close inside its length or
//                        before its last chunk, 3 s without data) ends with the read's status;
//   IOT_E_RX_LENGTH      a malformed or oversized response (a header beyond 51,200 bytes, a
//                        bad or overlong chunk-size line, a chunk size that overflows, a body
//                        without a length beyond 2 GB);
//   IOT_E_TX_BUFFER_SMALL  the request text would not fit its 51,201-byte buffer;
//   IOT_E_NULL_ARG       request, host or path missing; IOT_E_FAIL when a field that goes
//                        into the request text holds a CR or LF;
//   any other non-zero   the value that on_body returned.
// Example: a GET of "/v1/devices" on "cloud.example":443 with cookie "jwt=abc" sends
//   "GET /v1/devices HTTP/1.1\r\nHost: cloud.example:443\r\nCookie: jwt=abc\r\n\r\n"
// and a reply "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" gives one on_body call with
// "hello", offset 0, length 5, last 1; result IOT_OK, status_code 200.
int32_t iot_http_send(iot_http_request* request, const char* body, uint32_t body_len,
                      const char* content_type);

// The same exchange over a transport its caller initialised and has not connected (plain, TLS,
// or a test's own; scheme is then not looked at): connects it and disconnects it again when the
// exchange ends; the caller destroys it. A network without a reporter takes the request's. Results
// as iot_http_send, IOT_E_NULL_ARG also without network.
int32_t iot_http_send_over(iot_network* network, iot_http_request* request, const char* body,
                           uint32_t body_len, const char* content_type);

// The transport iot_http_send makes for request: TLS when its scheme begins with "https" (host,
// port, ca_file; certificate verification required), else plain TCP with a 10,000 ms read wait.
// Its reporter is the request's. Initialised, not connected: hand it to iot_http_send_over, then
// destroy it (after asking it why a failed connect failed, network->connect_failure).
// IOT_E_NULL_ARG without a host.
iot_status iot_http_network_init(iot_network* network, const iot_http_request* request);

// ---- parts of the client, exposed for tests ---------------------------------------------------

// The request text (GET when has_body is false) into out. Returns its length, or 0 when it
// does not fit or a field holds CR/LF.
size_t iot_http_format_request(const iot_http_request* request, bool has_body, uint32_t body_len,
                               const char* content_type, char* out, size_t out_size);

// Looks for the end of the header ("\r\n\r\n") in the first length bytes of response. Found:
// sets status_code and the four header fields, calls on_headers, returns the body's start.
// Not found: returns nullptr and changes nothing.
const char* iot_http_parse_headers(iot_http_request* request, const char* response, size_t length);

// Finds header name (compared without regard to case) at the start of a line of the header
// text [start, end). Its value (leading blanks skipped, cut at the first ':' or the line's
// end, and at out_size - 1 characters) goes into out. False when there is no such line.
bool iot_http_find_header(const char* start, const char* end, const char* name, char* out,
                          size_t out_size);

// Reads hex digits of either case from text (at most length bytes) up to the first other
// character into value. Returns the number of digits, or -1 when the value exceeds 32 bits.
int iot_http_parse_hex(const char* text, size_t length, uint32_t* value);

// ---- the chunked transfer coding --------------------------------------------------------------

// Where the decoder stands in the coding "<hex size>[;extension]\r\n<size bytes>\r\n" ... up
// to the last chunk "0\r\n". Pieces may end anywhere, so each state is resumed by the next
// piece.
typedef enum iot_http_chunk_state {
    IOT_CHUNK_SIZE_LINE = 0,  // collecting a size line up to its LF in size_line
    IOT_CHUNK_DATA,           // inside a chunk's data: pending bytes still to come
    IOT_CHUNK_DATA_CR,        // behind a chunk's data: its CR must come next
    IOT_CHUNK_DATA_LF,        // behind that CR: its LF must come next, then the next size line
    IOT_CHUNK_DONE,           // the last chunk came; what follows (trailers) is not read
} iot_http_chunk_state;

// Size lines (CR LF included) longer than this are refused.
constexpr size_t IOT_HTTP_SIZE_LINE_CAPACITY = 16;

// Zero-filled, it stands before the first size line.
typedef struct iot_http_chunk_decoder {
    iot_http_chunk_state state;
    char size_line[IOT_HTTP_SIZE_LINE_CAPACITY];
    size_t size_line_fill;
    uint32_t pending;              // IOT_CHUNK_DATA: bytes of the current chunk still to come
    uint32_t decoded;              // data bytes handed out so far
    const iot_reporter* reporter;  // where refused framing is reported; null: standard output
} iot_http_chunk_decoder;

// Receives decoded data: length bytes at data, inside the piece that was fed (the empty call
// for the last chunk may point at the piece's end). last is set on that call only. 0 goes on;
// any other value stops the decoder, which returns it.
typedef int32_t (*iot_http_chunk_sink)(void* context, char* data, size_t length, bool last);

// Decodes one piece of a chunked body, handing each chunk's data to sink as far as the piece
// holds it (a chunk spread over pieces comes in several calls, none for a piece that holds no
// data of it). Returns 0 when more pieces are wanted, 1 once the last chunk went to the sink
// (the rest of the piece is not looked at), the sink's non-zero value, or IOT_E_RX_LENGTH for
// framing it refuses: a size line without a hex digit, not ended by CR LF, longer than
// IOT_HTTP_SIZE_LINE_CAPACITY or beyond 32 bits, data not followed by CR LF, a body beyond
// 4 GB. Once it returned non-zero it must not be fed again.
// Example: "5\r\nhel" then "lo\r\n0\r\n\r\n" gives "hel" (0), then "lo" and an empty
// last call (1).
int32_t iot_http_decode_chunks(iot_http_chunk_decoder* decoder, char* piece, size_t piece_len,
                               iot_http_chunk_sink sink, void* context);

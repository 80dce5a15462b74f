// HTTP/1.1 client: request templates, header phase, plain and chunked body phases.
#include "iot/iot_http.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "iot/iot_network.h"
#include "iot/iot_timer.h"
#include "log/report.h"
#include "platform/platform.h"

namespace {

// One byte more than kReadCapacity, because deliver writes a zero behind the piece: after a full
// read of 51200 bytes that zero goes to index 51200, which is still inside the buffer.
constexpr size_t kTextBufferSize = 51201;    // request text, then each body read
constexpr size_t kResponseCapacity = 51200;  // header bytes held before the header end
constexpr size_t kReadCapacity = 51200;
// Restarted for the request text, for the request body and for the reply header. The body phase of
// the reply runs under no timer of this file.
constexpr uint32_t kPhaseSeconds = 5;
constexpr uint32_t kPlainWaitMs = 10000;

// The request text and the reply's head and body pieces hold the cookie, the login's body
// and the replies, so passwords and tokens: the buffers are wiped before they are freed.
template <size_t Size>
struct wiping_delete {
    void operator()(char* buffer) const {
        platform::WipeMemory(buffer, Size);
        delete[] buffer;
    }
};
template <size_t Size>
using wiped_buffer = std::unique_ptr<char[], wiping_delete<Size>>;

// The service's own hosts, known by "tarncloud" anywhere in their name, are sent a GET's Host
// header without the port. The rule is the service's and stays as narrow as it is: a part of
// the name, GETs only (a POST names the port to every host).
constexpr const char* kServiceHostMarker = "tarncloud";

// The match is case-sensitive and takes the marker at any position in the name.
bool get_host_omits_port(const char* host) {
    return std::strstr(host, kServiceHostMarker) != nullptr;
}

// Null counts as no line break, so iot_http_send_over can pass the optional cookie and content
// type as they are.
bool holds_line_break(const char* text) {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// Changes ASCII letters alone, whatever the locale; other bytes are compared as they stand.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// a comes with a length because it points into a header line, where the name ends at a colon and
// not at a zero. Comparing lengths first keeps "Content" from matching "Content-Type".
bool equal_ignoring_case(const char* a, size_t a_len, const char* b) {
    size_t b_len = std::strlen(b);
    if (a_len != b_len) {
        return false;
    }
    for (size_t i = 0; i < a_len; ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Returns the first CR of the blank-line sequence, so the body starts 4 bytes further on. Writing
// the bound as i + 4 <= length keeps inputs shorter than 4 bytes from wrapping an unsigned
// subtraction.
const char* find_header_end(const char* text, size_t length) {
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
            return text + i;
        }
    }
    return nullptr;
}

// Hands one piece to on_body with the byte behind it set to 0 for the call (and put back
// afterwards: it may be the start of the next chunk's framing).
int32_t deliver(iot_http_request* request, char* data, size_t length, bool last,
                uint32_t* delivered) {
    // body_offset is the count before this piece: pieces of 100 and 50 bytes arrive with offsets 0
    // and 100.
    request->body_data = data;
    request->body_offset = *delivered;
    request->body_len = static_cast<uint32_t>(length);
    request->body_last = last ? 1 : 0;
    *delivered += static_cast<uint32_t>(length);
    // data[length] must be writable memory even when the piece fills its read; both buffers are
    // allocated one byte larger than their read capacity for this.
    char saved = data[length];
    data[length] = '\0';
    int32_t result = request->on_body(request);
    // Must happen before the decoder goes on: behind a complete chunk this byte is the CR that it
    // checks next.
    data[length] = saved;
    return result;
}

// Where decoded chunks go: to the request's on_body, as every other body piece.
struct chunk_delivery {
    iot_http_request* request;
    // Points at the counter in exchange, so offsets run on across chunks and across reads.
    uint32_t* delivered;
};

int32_t deliver_chunk(void* context, char* data, size_t length, bool last) {
    chunk_delivery* chunks = static_cast<chunk_delivery*>(context);
    return deliver(chunks->request, data, length, last, chunks->delivered);
}

// How a reply's body ends.
enum class body_framing {
    kNone,        // a status without a body (1xx, 204, 304): at the header's end
    kLength,      // after Content-Length bytes (0 included)
    kChunked,     // at the last chunk
    kUntilClose,  // neither given: when the peer closes the connection
};

// The order decides: a 304 that names a Content-Length still has no body, and chunked wins over a
// Content-Length given beside it.
body_framing framing_of(const iot_http_request* request, bool has_length) {
    int32_t code = request->status_code;
    if ((code >= 100 && code < 200) || code == 204 || code == 304) {
        return body_framing::kNone;
    }
    if (equal_ignoring_case(request->transfer_encoding, std::strlen(request->transfer_encoding),
                            "chunked")) {
        return body_framing::kChunked;
    }
    return has_length ? body_framing::kLength : body_framing::kUntilClose;
}

// One piece of a body of content_length bytes; returns 0 to go on, 1 after the last byte, or
// the callback's value.
int32_t length_piece(iot_http_request* request, char* piece, size_t piece_len,
                     uint32_t* delivered) {
    // Bytes beyond the announced length are not part of this body.
    int64_t remaining = static_cast<int64_t>(request->content_length) - *delivered;
    // With Content-Length 10, 8 bytes delivered and a piece of 5, remaining is 2: two bytes are
    // delivered as the last piece and three are ignored.
    size_t length =
        remaining < static_cast<int64_t>(piece_len) ? static_cast<size_t>(remaining) : piece_len;
    bool last = remaining - static_cast<int64_t>(length) == 0;
    // Happens when the first read ended exactly at the header's end. A Content-Length of 0 does
    // not stop here: last is true, so on_body still gets its one empty, final call.
    if (length == 0 && !last) {
        return 0;
    }
    int32_t result = deliver(request, piece, length, last, delivered);
    if (result != 0) {
        return result;
    }
    return last ? 1 : 0;
}

// One piece of a body that ends when the peer closes; it is never the last (the close is).
// IOT_E_RX_LENGTH once the body would outgrow what a Content-Length can announce.
int32_t until_close_piece(iot_http_request* request, char* piece, size_t piece_len,
                          uint32_t* delivered) {
    if (piece_len == 0) {
        return 0;
    }
    if (piece_len > static_cast<size_t>(INT32_MAX) - *delivered) {
        IOT_REPORT_ERROR_TO(request->reporter, "body without a length longer than %d bytes\n",
                            INT32_MAX);
        return IOT_E_RX_LENGTH;
    }
    return deliver(request, piece, piece_len, false, delivered);
}

// The header in [response, response + length): parses it as iot_http_parse_headers does and
// tells whether a Content-Length was given (an explicit 0 is one).
const char* parse_header(iot_http_request* request, const char* response, size_t length,
                         bool* has_length) {
    // Null means the header is not complete yet; the request is then left unchanged and on_headers
    // is not called.
    const char* header_end = find_header_end(response, length);
    if (header_end == nullptr) {
        return nullptr;
    }
    // "HTTP/1.1 200 OK": the code starts at offset 9.
    int32_t status_code = 0;
    // Stopping at 100000 limits the code to six digits, so the int32_t cannot overflow. A reply
    // without a digit at this offset gets status 0.
    for (const char* digit = response + 9;
         digit < header_end && *digit >= '0' && *digit <= '9' && status_code < 100000; ++digit) {
        status_code = status_code * 10 + (*digit - '0');
    }
    request->status_code = status_code;

    iot_http_find_header(response, header_end, "Content-Type", request->content_type,
                         sizeof request->content_type);
    char number[32];
    *has_length =
        iot_http_find_header(response, header_end, "Content-Length", number, sizeof number) &&
        number[0] >= '0' && number[0] <= '9';
    // A Content-Length that does not start with a digit counts as not given, and content_length
    // then keeps its earlier value.
    if (*has_length) {
        int64_t value = 0;
        for (const char* digit = number; *digit >= '0' && *digit <= '9'; ++digit) {
            value = value * 10 + (*digit - '0');
            // Checked after each digit, so value cannot overflow however many digits follow:
            // 3000000000 becomes 2147483647.
            if (value > INT32_MAX) {
                value = INT32_MAX;
                break;
            }
        }
        request->content_length = static_cast<int32_t>(value);
    }
    iot_http_find_header(response, header_end, "Set-Cookie", request->set_cookie,
                         sizeof request->set_cookie);
    iot_http_find_header(response, header_end, "Transfer-Encoding", request->transfer_encoding,
                         sizeof request->transfer_encoding);
    // Runs once the status and header fields are filled in and before the first on_body call.
    if (request->on_headers != nullptr) {
        request->on_headers(request);
    }
    // May point just behind the received bytes, when no part of the body has arrived yet.
    return header_end + 4;
}

// The exchange's bound: its deadline and its owner's stop flag.
struct exchange_bound {
    iot_timer deadline;
    const std::atomic<int32_t>* stop;
    uint32_t timeout_ms;
    const iot_reporter* reporter;

    bool over() const {
        return iot_timer_expired(&deadline) || (stop != nullptr && stop->load() != 0);
    }
    // A phase's timer: its own length, or what is left of the exchange when that is less.
    void start_phase(iot_timer* timer) const {
        uint32_t left = iot_timer_left_ms(&deadline);
        iot_timer_start_ms(timer, left < kPhaseSeconds * 1000 ? left : kPhaseSeconds * 1000);
    }
    iot_status ran_out() const {
        if (stop != nullptr && stop->load() != 0) {
            IOT_REPORT_ERROR_TO(reporter, "exchange stopped by its owner\n");
        } else {
            IOT_REPORT_ERROR_TO(reporter, "exchange not over within %u ms\n", timeout_ms);
        }
        return IOT_E_WAIT_TIMEOUT;
    }
};

// Runs the exchange on an initialised transport; the caller cleans up.
int32_t exchange(iot_network* network, iot_http_request* request, const char* body,
                 uint32_t body_len, char* text, char* response) {
    exchange_bound bound{};
    bound.stop = request->stop;
    bound.reporter = request->reporter;
    bound.timeout_ms = request->timeout_ms != 0 ? request->timeout_ms : IOT_HTTP_EXCHANGE_MS;
    iot_timer_start_ms(&bound.deadline, bound.timeout_ms);
    // The stop also ends a connect that waits for the server (its TCP connection, its TLS
    // handshake).
    network->stop = request->stop;
    iot_status status = network->ops.connect(network, nullptr);
    if (status != IOT_OK) {
        return status;
    }
    if (bound.over()) {
        return bound.ran_out();
    }
    iot_timer timer;
    bound.start_phase(&timer);
    size_t written = 0;
    status = network->ops.write(network, reinterpret_cast<const unsigned char*>(text),
                                std::strlen(text), &timer, &written);
    if (status != IOT_OK) {
        return status;
    }
    if (body != nullptr && body_len > 0) {
        bound.start_phase(&timer);
        status = network->ops.write(network, reinterpret_cast<const unsigned char*>(body), body_len,
                                    &timer, &written);
        if (status != IOT_OK) {
            return status;
        }
    }

    // Header phase: read straight into the response buffer until the header end shows.
    size_t held = 0;
    const char* body_start = nullptr;
    bool has_length = false;
    bound.start_phase(&timer);
    for (;;) {
        if (held == kResponseCapacity) {
            IOT_REPORT_ERROR_TO(request->reporter, "response header larger than %u bytes\n",
                                static_cast<unsigned>(kResponseCapacity));
            return IOT_E_RX_LENGTH;
        }
        size_t got = 0;
        status = network->ops.read_some(network, reinterpret_cast<unsigned char*>(response + held),
                                        kResponseCapacity - held, &got);
        if (status != IOT_OK) {
            return status;
        }
        size_t scan_from = held >= 3 ? held - 3 : 0;
        held += got;
        response[held] = '\0';
        if (find_header_end(response + scan_from, held - scan_from) != nullptr) {
            body_start = parse_header(request, response, held, &has_length);
            break;
        }
        if (bound.over()) {
            return bound.ran_out();
        }
        if (iot_timer_expired(&timer)) {
            IOT_REPORT_ERROR_TO(request->reporter, "no complete response header within %u s\n",
                                kPhaseSeconds);
            return IOT_E_READ_TIMEOUT;
        }
    }

    if (request->on_body == nullptr) {
        return IOT_OK;
    }
    body_framing framing = framing_of(request, has_length);
    iot_http_chunk_decoder decoder{};
    decoder.reporter = request->reporter;
    uint32_t delivered = 0;
    chunk_delivery chunks{request, &delivered};
    char* piece = response + (body_start - response);
    size_t piece_len = held - static_cast<size_t>(body_start - response);
    if (framing == body_framing::kNone) {
        int32_t result = deliver(request, piece, 0, true, &delivered);
        return result != 0 ? result : IOT_OK;
    }
    for (;;) {
        int32_t result = 0;
        if (framing == body_framing::kChunked) {
            result = iot_http_decode_chunks(&decoder, piece, piece_len, deliver_chunk, &chunks);
        } else if (framing == body_framing::kLength) {
            result = length_piece(request, piece, piece_len, &delivered);
        } else {
            result = until_close_piece(request, piece, piece_len, &delivered);
        }
        if (result == 1) {
            return IOT_OK;
        }
        if (result != 0) {
            return result;
        }
        if (bound.over()) {
            return bound.ran_out();
        }
        std::memset(text, 0, kTextBufferSize);
        status = network->ops.read_some(network, reinterpret_cast<unsigned char*>(text),
                                        kReadCapacity, &piece_len);
        if (status == IOT_E_READ && framing == body_framing::kUntilClose) {
            // The close is this body's end.
            result = deliver(request, text, 0, true, &delivered);
            return result != 0 ? result : IOT_OK;
        }
        if (status != IOT_OK) {
            return status;
        }
        piece = text;
    }
}

}  // namespace

// Reads hex digits up to the first other character and returns how many there were: "1a;x" gives
// 26 and returns 2. No digit gives 0, and a number beyond 32 bits gives -1 with *value untouched.
int iot_http_parse_hex(const char* text, size_t length, uint32_t* value) {
    uint32_t result = 0;
    int digits = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        // Tested before the shift, which would push the top four bits out: FFFFFFFF passes, a
        // ninth significant digit does not.
        if (result > (UINT32_MAX >> 4)) {
            return -1;
        }
        result = (result << 4) | digit;
        ++digits;
    }
    *value = result;
    return digits;
}

int32_t iot_http_decode_chunks(iot_http_chunk_decoder* decoder, char* piece, size_t piece_len,
                               iot_http_chunk_sink sink, void* context) {
    size_t cursor = 0;
    while (cursor < piece_len) {
        switch (decoder->state) {
            case IOT_CHUNK_DATA: {
                size_t available = piece_len - cursor;
                size_t take = decoder->pending < available ? decoder->pending : available;
                decoder->pending -= static_cast<uint32_t>(take);
                decoder->decoded += static_cast<uint32_t>(take);
                if (decoder->pending == 0) {
                    decoder->state = IOT_CHUNK_DATA_CR;
                }
                int32_t result = sink(context, piece + cursor, take, false);
                if (result != 0) {
                    return result;
                }
                cursor += take;
                break;
            }
            case IOT_CHUNK_DATA_CR:
            case IOT_CHUNK_DATA_LF: {
                char expected = decoder->state == IOT_CHUNK_DATA_CR ? '\r' : '\n';
                if (piece[cursor] != expected) {
                    IOT_REPORT_ERROR_TO(decoder->reporter, "chunk data not followed by CR LF\n");
                    return IOT_E_RX_LENGTH;
                }
                ++cursor;
                decoder->state =
                    decoder->state == IOT_CHUNK_DATA_CR ? IOT_CHUNK_DATA_LF : IOT_CHUNK_SIZE_LINE;
                break;
            }
            case IOT_CHUNK_SIZE_LINE: {
                if (decoder->size_line_fill == IOT_HTTP_SIZE_LINE_CAPACITY) {
                    IOT_REPORT_ERROR_TO(decoder->reporter, "chunk size line longer than %u bytes\n",
                                        static_cast<unsigned>(IOT_HTTP_SIZE_LINE_CAPACITY));
                    return IOT_E_RX_LENGTH;
                }
                char byte = piece[cursor++];
                decoder->size_line[decoder->size_line_fill++] = byte;
                if (byte != '\n') {
                    break;
                }
                size_t fill = decoder->size_line_fill;
                decoder->size_line_fill = 0;
                uint32_t size = 0;
                // The digits end at the first other character: a chunk extension (";...") is
                // not read.
                int digits = fill >= 2 && decoder->size_line[fill - 2] == '\r'
                                 ? iot_http_parse_hex(decoder->size_line, fill - 2, &size)
                                 : 0;
                if (digits <= 0) {
                    IOT_REPORT_ERROR_TO(decoder->reporter, "bad chunk size line\n");
                    return IOT_E_RX_LENGTH;
                }
                if (size > UINT32_MAX - decoder->decoded) {
                    IOT_REPORT_ERROR_TO(decoder->reporter, "chunked body longer than 4 GB\n");
                    return IOT_E_RX_LENGTH;
                }
                if (size == 0) {
                    // Trailers after the last chunk, if any, are of no interest.
                    decoder->state = IOT_CHUNK_DONE;
                    int32_t result = sink(context, piece + cursor, 0, true);
                    return result != 0 ? result : 1;
                }
                decoder->pending = size;
                decoder->state = IOT_CHUNK_DATA;
                break;
            }
            case IOT_CHUNK_DONE:
                return 1;
        }
    }
    return 0;
}

// Takes the first line whose name matches, ignoring case. out is written only on a match and is
// always terminated then, cut to out_size - 1 characters if need be; with an out_size of 0 the
// call just tells whether the header is there.
bool iot_http_find_header(const char* start, const char* end, const char* name, char* out,
                          size_t out_size) {
    const char* line = start;
    while (line < end) {
        const char* line_end = line;
        while (line_end < end && *line_end != '\r' && *line_end != '\n') {
            ++line_end;
        }
        const char* colon =
            static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(line_end - line)));
        if (colon != nullptr &&
            equal_ignoring_case(line, static_cast<size_t>(colon - line), name)) {
            const char* value = colon + 1;
            // Blanks before the value are dropped; those behind it stay.
            while (value < line_end && (*value == ' ' || *value == '\t')) {
                ++value;
            }
            // The value ends at its first ':' (a Set-Cookie expiry keeps only its date).
            const char* value_end = value;
            while (value_end < line_end && *value_end != ':') {
                ++value_end;
            }
            size_t length = static_cast<size_t>(value_end - value);
            if (out_size > 0) {
                if (length > out_size - 1) {
                    length = out_size - 1;
                }
                std::memcpy(out, value, length);
                out[length] = '\0';
            }
            return true;
        }
        line = line_end;
        // Stops at end, so the search cannot run on into body bytes behind the header.
        while (line < end && (*line == '\r' || *line == '\n')) {
            ++line;
        }
    }
    return false;
}

// Drops has_length, so a caller cannot tell an explicit Content-Length of 0 from a missing one by
// this result.
const char* iot_http_parse_headers(iot_http_request* request, const char* response, size_t length) {
    bool has_length = false;
    return parse_header(request, response, length, &has_length);
}

// Writes the request line and headers up to the blank line, without the body, and returns their
// length without the terminator; 0 means a line break in a field or text that does not fit. path
// and host must not be null. A null cookie still yields a Cookie header, with an empty value.
size_t iot_http_format_request(const iot_http_request* request, bool has_body, uint32_t body_len,
                               const char* content_type, char* out, size_t out_size) {
    const char* cookie = request->cookie != nullptr ? request->cookie : "";
    const char* type = content_type != nullptr ? content_type : "";
    // A CR or LF in any of these would start a header of its own.
    if (holds_line_break(request->path) || holds_line_break(request->host) ||
        holds_line_break(cookie) || holds_line_break(type)) {
        return 0;
    }
    // An IPv6 address goes in brackets, or its colons would read as the port's ("[::1]:443").
    bool ipv6 = std::strchr(request->host, ':') != nullptr && request->host[0] != '[';
    // A host that already starts with a bracket is left alone, so it is not bracketed twice.
    const char* open = ipv6 ? "[" : "";
    const char* close = ipv6 ? "]" : "";
    int length;
    if (has_body) {
        length = std::snprintf(out, out_size,
                               "POST %s HTTP/1.1\r\nHost: %s%s%s:%d\r\n%s: %u\r\n%s: %s\r\n"
                               "Cookie: %s\r\n\r\n",
                               request->path, open, request->host, close, request->port,
                               "Content-Length", body_len, "Content-Type", type, cookie);
    } else if (get_host_omits_port(request->host)) {
        length = std::snprintf(out, out_size, "GET %s HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\n\r\n",
                               request->path, request->host, cookie);
    } else {
        length =
            std::snprintf(out, out_size, "GET %s HTTP/1.1\r\nHost: %s%s%s:%d\r\nCookie: %s\r\n\r\n",
                          request->path, open, request->host, close, request->port, cookie);
    }
    // snprintf returns the length it needed, not what it stored, so a value of out_size or more
    // means the text was cut; a partial request is never reported as usable.
    if (length < 0 || static_cast<size_t>(length) >= out_size) {
        return 0;
    }
    return static_cast<size_t>(length);
}

int32_t iot_http_send_over(iot_network* network, iot_http_request* request, const char* body,
                           uint32_t body_len, const char* content_type) {
    if (network == nullptr || request == nullptr || request->host == nullptr ||
        request->path == nullptr || (body == nullptr && body_len > 0)) {
        return IOT_E_NULL_ARG;
    }
    wiped_buffer<kTextBufferSize> text(new (std::nothrow) char[kTextBufferSize]());
    wiped_buffer<kResponseCapacity + 1> response(new (std::nothrow) char[kResponseCapacity + 1]());
    if (!text || !response) {
        return IOT_E_FAIL;
    }
    bool has_body = body != nullptr;
    if (iot_http_format_request(request, has_body, body_len, content_type, text.get(),
                                kTextBufferSize) == 0) {
        if (holds_line_break(request->path) || holds_line_break(request->host) ||
            holds_line_break(request->cookie) || holds_line_break(content_type)) {
            IOT_REPORT_ERROR_TO(request->reporter, "request field holds a line break\n");
            return IOT_E_FAIL;
        }
        IOT_REPORT_ERROR_TO(request->reporter, "request text longer than %u bytes\n",
                            static_cast<unsigned>(kTextBufferSize - 1));
        return IOT_E_TX_BUFFER_SMALL;
    }
    if (network->reporter == nullptr) {
        network->reporter = request->reporter;
    }
    int32_t result = exchange(network, request, body, body_len, text.get(), response.get());
    network->ops.disconnect(network);
    return result;
}

iot_status iot_http_network_init(iot_network* network, const iot_http_request* request) {
    if (network == nullptr || request == nullptr || request->host == nullptr) {
        return IOT_E_NULL_ARG;
    }
    bool tls = request->scheme != nullptr && std::strncmp(request->scheme, "https", 5) == 0;
    iot_status status =
        tls ? iot_tls_network_init(network, request->host, request->port, request->ca_file)
            : iot_socket_network_init(network, request->host, request->port, kPlainWaitMs);
    if (status == IOT_OK) {
        network->reporter = request->reporter;
    }
    return status;
}

int32_t iot_http_send(iot_http_request* request, const char* body, uint32_t body_len,
                      const char* content_type) {
    // Repeats the checks of iot_http_send_over so that a bad request is refused before a transport
    // is set up.
    if (request == nullptr || request->host == nullptr || request->path == nullptr ||
        (body == nullptr && body_len > 0)) {
        return IOT_E_NULL_ARG;
    }
    iot_network network{};
    iot_status status = iot_http_network_init(&network, request);
    // destroy is not called after a failed init, so the init functions must leave nothing behind
    // when they fail.
    if (status != IOT_OK) {
        return status;
    }
    int32_t result = iot_http_send_over(&network, request, body, body_len, content_type);
    // The transport belongs to this one call: sending disconnects it, then it is destroyed, so no
    // connection is kept for a later request.
    network.ops.destroy(&network);
    return result;
}

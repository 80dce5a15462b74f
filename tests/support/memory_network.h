// An in-memory transport for the client tests and the fuzz targets: an iot_network whose reads
// hand out scripted bytes in the pieces they were queued in, and whose writes are captured. No
// socket, no clock, no thread: what a client does with a stream cut at any point can be played
// in microseconds, on any system.
//
// The script is a run of steps, read in order:
//   a piece of bytes  one receive hands out at most one piece (or what is left of it), so a read
//                     of n bytes takes them from as many pieces as it needs;
//   a silence         the read that meets it ends with what it has, as when its timer ran out
//                     (IOT_E_READ_TIMEOUT with the count, read_some IOT_E_READ_TIMEOUT); the
//                     next read goes on behind it. A script that has run dry reads as silence;
//                     on_silence runs at each (a test moves its clock past a time-out there);
//   a close           the peer ended the stream: reads fail with IOT_E_READ (with what came
//                     before it, and closed_by_peer set) until the next connect, which drops
//                     what was left of the closed connection, the close included. A reset
//                     (QueueReset) is the same but for closed_by_peer, which it leaves clear.
// Reads keep the read contract of iot_network.h, as every variant does.
//
//   iot_memory::MemoryNetwork peer;
//   peer.Queue({0x20, 0x02, 0x00, 0x00});    // CONNACK, accepted
//   peer.QueueInPieces(publish, {1});        // then a PUBLISH, one byte per receive
//   iot_network record{};
//   peer.Init(&record);                      // hand record to the client under test
//   ...                                      // peer.written() holds what the client sent
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "iot/iot_network.h"

namespace iot_memory {

using Bytes = std::vector<unsigned char>;

class MemoryNetwork {
public:
    MemoryNetwork() = default;
    MemoryNetwork(const MemoryNetwork&) = delete;
    MemoryNetwork& operator=(const MemoryNetwork&) = delete;

    // ---- the script --------------------------------------------------------------------------
    void Queue(const Bytes& piece) {
        if (!piece.empty()) {
            script_.push_back(Step{Step::kBytes, piece});
        }
    }
    void Queue(const std::string& piece) { Queue(Bytes(piece.begin(), piece.end())); }
    // bytes cut into pieces of the given sizes, the last size repeated for the rest
    // (QueueInPieces(reply, {1}) hands the reply out one byte at a time).
    void QueueInPieces(const Bytes& bytes, const std::vector<size_t>& sizes) {
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); ++i) {
            size_t size = sizes.empty() ? bytes.size() : sizes[std::min(i, sizes.size() - 1)];
            size = std::max<size_t>(1, std::min(size, bytes.size() - at));
            Queue(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + size)));
            at += size;
        }
    }
    void QueueSilence() { script_.push_back(Step{Step::kSilence, {}}); }
    void QueueClose() { script_.push_back(Step{Step::kClose, {}}); }
    void QueueReset() { script_.push_back(Step{Step::kReset, {}}); }
    // True once every step has been read.
    bool ScriptDone() const { return script_.empty(); }

    // ---- the peer's side of writes and connects ----------------------------------------------
    // Runs after each write with what it wrote (an answer may be queued from here).
    std::function<void(MemoryNetwork& peer, const unsigned char* data, size_t length)> on_write;
    // Writes fail with IOT_E_WRITE once this many bytes have been written in all.
    size_t fail_writes_after = SIZE_MAX;
    // Runs each time a read meets a silence or the end of the script.
    std::function<void(MemoryNetwork& peer)> on_silence;
    // Runs at the start of every read and read_some (a test moves its clock there: a peer that
    // trickles its bytes).
    std::function<void(MemoryNetwork& peer)> on_read;
    // What connect returns; a connect that fails leaves the record unconnected.
    iot_status connect_status = IOT_OK;

    // Everything the client wrote, over every connection.
    const Bytes& written() const { return written_; }
    // Every byte the client's reads took on this connection, in order (emptied at connect).
    const Bytes& read_on_connection() const { return read_; }
    std::string WrittenText() const { return std::string(written_.begin(), written_.end()); }
    void ClearWritten() { written_.clear(); }
    int connects() const { return connects_; }
    int disconnects() const { return disconnects_; }
    bool connected() const { return connected_; }
    bool destroyed() const { return destroyed_; }

    // Fills record with this peer's operations. The record's context points at this object,
    // which must outlive the record's use; destroy only marks it.
    void Init(iot_network* record, const char* host = "memory.invalid", uint16_t port = 1) {
        record->ops = iot_network_ops{
            .get_socket = GetSocket,
            .connect = Connect,
            .read = Read,
            .read_some = ReadSome,
            .write = Write,
            .disconnect = Disconnect,
            .link_check = LinkCheck,
            .destroy = Destroy,
        };
        record->name = "memory";
        record->host = host;
        record->port = port;
        record->timeout_ms = 0;
        record->verify_server = 0;
        record->closed_by_peer = 0;
        record->context = this;
        destroyed_ = false;
    }

private:
    struct Step {
        enum Kind { kBytes, kSilence, kClose, kReset } kind;
        Bytes bytes;
    };

    static MemoryNetwork* Of(iot_network* record) {
        return record != nullptr ? static_cast<MemoryNetwork*>(record->context) : nullptr;
    }

    // At most capacity bytes of the front piece into buffer; 0 when the front is no piece.
    size_t TakeFromFront(unsigned char* buffer, size_t capacity) {
        if (script_.empty() || script_.front().kind != Step::kBytes) {
            return 0;
        }
        Bytes& piece = script_.front().bytes;
        size_t take = std::min(capacity, piece.size());
        std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take), buffer);
        read_.insert(read_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
        if (piece.empty()) {
            script_.pop_front();
        }
        return take;
    }
    bool AtClose() const {
        return !script_.empty() &&
               (script_.front().kind == Step::kClose || script_.front().kind == Step::kReset);
    }
    // A read that meets the close fails; one in order marks the record.
    static iot_status ReadClosed(MemoryNetwork* peer, iot_network* record) {
        record->closed_by_peer = peer->script_.front().kind == Step::kClose ? 1 : 0;
        return IOT_E_READ;
    }
    // Consumes a silence at the front; true when there was one or the script has run dry.
    bool AtSilence() {
        if (!script_.empty() && script_.front().kind != Step::kSilence) {
            return false;
        }
        if (!script_.empty()) {
            script_.pop_front();
        }
        if (on_silence) {
            on_silence(*this);
        }
        return true;
    }

    static int GetSocket(iot_network*) { return -1; }

    static iot_status Connect(iot_network* record, const iot_connect_params* params) {
        MemoryNetwork* peer = Of(record);
        if (peer == nullptr) {
            return IOT_E_NULL_ARG;
        }
        if (params != nullptr) {
            record->host = params->host;
            record->port = params->port;
        }
        if (peer->connects_ > 0) {
            // The earlier connection's unread steps went with it.
            while (!peer->script_.empty() && !peer->AtClose()) {
                peer->script_.pop_front();
            }
            if (peer->AtClose()) {
                peer->script_.pop_front();
            }
        }
        ++peer->connects_;
        peer->read_.clear();
        record->closed_by_peer = 0;
        peer->connected_ = peer->connect_status == IOT_OK;
        return peer->connect_status;
    }

    static iot_status Read(iot_network* record, unsigned char* buffer, size_t n, iot_timer*,
                           size_t* out_count) {
        MemoryNetwork* peer = Of(record);
        if (peer == nullptr || buffer == nullptr || out_count == nullptr) {
            return IOT_E_NULL_ARG;
        }
        *out_count = 0;
        if (peer->on_read) {
            peer->on_read(*peer);
        }
        if (!peer->connected_) {
            return IOT_E_READ;
        }
        size_t have = 0;
        while (have < n) {
            if (peer->AtClose()) {
                *out_count = have;
                return ReadClosed(peer, record);
            }
            if (peer->AtSilence()) {
                break;
            }
            have += peer->TakeFromFront(buffer + have, n - have);
        }
        *out_count = have;
        return have == n ? IOT_OK : IOT_E_READ_TIMEOUT;
    }

    static iot_status ReadSome(iot_network* record, unsigned char* buffer, size_t capacity,
                               size_t* out_count) {
        MemoryNetwork* peer = Of(record);
        if (peer == nullptr || buffer == nullptr || out_count == nullptr || capacity == 0) {
            return IOT_E_NULL_ARG;
        }
        *out_count = 0;
        if (peer->on_read) {
            peer->on_read(*peer);
        }
        if (!peer->connected_) {
            return IOT_E_READ;
        }
        if (peer->AtClose()) {
            return ReadClosed(peer, record);
        }
        if (peer->AtSilence()) {
            return IOT_E_READ_TIMEOUT;
        }
        *out_count = peer->TakeFromFront(buffer, capacity);
        return IOT_OK;
    }

    static iot_status Write(iot_network* record, const unsigned char* buffer, size_t n,
                            iot_timer* timer, size_t* out_count) {
        MemoryNetwork* peer = Of(record);
        if (peer == nullptr || timer == nullptr || out_count == nullptr ||
            (buffer == nullptr && n > 0)) {
            return IOT_E_NULL_ARG;
        }
        *out_count = 0;
        if (n == 0) {
            return IOT_OK;
        }
        if (!peer->connected_) {
            return IOT_E_WRITE;
        }
        size_t room = peer->fail_writes_after > peer->written_.size()
                          ? peer->fail_writes_after - peer->written_.size()
                          : 0;
        size_t accepted = std::min(n, room);
        peer->written_.insert(peer->written_.end(), buffer, buffer + accepted);
        *out_count = accepted;
        if (accepted < n) {
            return IOT_E_WRITE;
        }
        if (peer->on_write) {
            peer->on_write(*peer, buffer, n);
        }
        return IOT_OK;
    }

    static iot_status Disconnect(iot_network* record) {
        MemoryNetwork* peer = Of(record);
        if (peer != nullptr && peer->connected_) {
            peer->connected_ = false;
            ++peer->disconnects_;
        }
        return IOT_OK;
    }

    static iot_status LinkCheck(iot_network*) { return IOT_ST_LINK_UP; }

    static iot_status Destroy(iot_network* record) {
        MemoryNetwork* peer = Of(record);
        if (peer != nullptr) {
            Disconnect(record);
            peer->destroyed_ = true;
            record->context = nullptr;
        }
        return IOT_OK;
    }

    std::deque<Step> script_;
    Bytes written_;
    Bytes read_;
    int connects_ = 0;
    int disconnects_ = 0;
    bool connected_ = false;
    bool destroyed_ = false;
};

}  // namespace iot_memory

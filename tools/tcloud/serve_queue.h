// A client's queue of messages in tcloud serve: lines of shared batches waiting for the client
// to read them, bounded in bytes. A client that reads too slowly, or not at all, loses its own
// oldest messages (counted), never anyone else's, and never holds up the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "serve_gateway.h"

namespace tcloud {

class ClientQueue {
public:
    explicit ClientQueue(size_t limit_bytes) : limit_bytes_(limit_bytes) {}

    // Push: adds lines [first, last) of batch after those queued. While the queue then holds
    // more than its limit, its oldest lines go. Returns how many went.
    // Example: with a limit of 100 bytes and 80 queued in lines of 40, pushing a 40-byte line
    // drops the oldest line and returns 1; 80 bytes stay queued.
    uint64_t Push(std::shared_ptr<const MessageBatch> batch, size_t first, size_t last);

    // Take: appends whole lines, oldest first, to out until out holds at least budget bytes or
    // the queue is empty; a line is never split. Returns how many lines it moved.
    size_t Take(std::string* out, size_t budget);

    bool empty() const { return entries_.empty(); }
    size_t bytes() const { return bytes_; }
    size_t lines() const { return lines_; }

private:
    struct Entry {
        std::shared_ptr<const MessageBatch> batch;
        size_t first;  // the oldest line still queued
        size_t last;   // one past the newest
    };
    size_t LineBytes(const Entry& entry, size_t line) const;

    size_t limit_bytes_;
    std::deque<Entry> entries_;
    size_t bytes_ = 0;
    size_t lines_ = 0;
};

}  // namespace tcloud

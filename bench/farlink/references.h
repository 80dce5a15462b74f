// The references that run through the same delay proxy as the library, in the same run:
// mosquitto_sub taking the gateways' stream, mosquitto_pub -q 1 -M 20 publishing as fast as it
// goes, and a publisher that waits for each PUBACK (lockstep). Start them from the main thread
// (see processes.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "farlink/measure.h"

namespace farlink {

// mosquitto_sub -q 1 on a filter of the gateways' raw topics; its lines ("%U %x": its receipt
// time and the payload) are counted here, each package's frames with their latency.
class SubReference {
public:
    struct Figures {
        uint64_t frames = 0;
        uint64_t p50_us = 0;
        uint64_t p99_us = 0;
        uint64_t first_after_mark_us = 0;  // receipt of the first frame stamped at or after it
    };

    ~SubReference() { Stop(); }
    bool Start(uint16_t port, const std::string& filter);
    void Stop();
    // The figures start again from zero.
    void Reset();
    void Mark(uint64_t stamp_us);
    Figures Snapshot();

private:
    void Read();

    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    Figures figures_;
    Histogram latency_;
    uint64_t mark_us_ = UINT64_MAX;
};

// Messages per second of `publishers` mosquitto_pub -q 1 -M 20 -l at once, each fed lines of
// payload_len bytes, to topic through 127.0.0.1:port: the PUBACKs they report within `seconds`.
double MosquittoPubRate(uint16_t port, const std::string& topic, size_t payload_len, double seconds,
                        int publishers);

// Messages per second of `publishers` lockstep publishers at once (each waits for every PUBACK).
double LockstepRate(uint16_t port, const std::string& topic, size_t payload_len, double seconds,
                    int publishers);

}  // namespace farlink

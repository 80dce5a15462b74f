// What the far-link benchmark's parts measure with: the wall clock that stamps frames (the
// gateways stamp them in one process, the host and the references read them in others), and a
// latency histogram.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace farlink {

// CLOCK_REALTIME in microseconds: the one clock every process of the run shares.
inline uint64_t NowRealMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Latencies in 100 us steps up to 10 s, then 10 ms steps up to 1000 s.
class Histogram {
public:
    Histogram() : counts_(kFine + kCoarse, 0) {}
    void Add(uint64_t latency_us, uint64_t count) {
        size_t bucket = latency_us < kFine * 100
                            ? latency_us / 100
                            : kFine + std::min<uint64_t>(latency_us / 10000, kCoarse - 1);
        counts_[bucket] += count;
        total_ += count;
    }
    void Clear() {
        std::fill(counts_.begin(), counts_.end(), 0);
        total_ = 0;
    }
    uint64_t total() const { return total_; }
    // The upper edge of the bucket that holds the given fraction, in microseconds; 0 when empty.
    uint64_t Percentile(double fraction) const {
        if (total_ == 0) {
            return 0;
        }
        const uint64_t wanted = static_cast<uint64_t>(fraction * static_cast<double>(total_));
        uint64_t seen = 0;
        for (size_t bucket = 0; bucket < counts_.size(); ++bucket) {
            seen += counts_[bucket];
            if (seen > wanted) {
                return bucket < kFine ? (bucket + 1) * 100
                                      : (bucket - kFine + 1) * 10000 + kFine * 100;
            }
        }
        return kFine * 100 + kCoarse * 10000;
    }

private:
    static constexpr size_t kFine = 100000;
    static constexpr size_t kCoarse = 100000;
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
};

}  // namespace farlink

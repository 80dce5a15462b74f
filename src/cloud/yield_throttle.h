// Keeps a persistent yield error from filling the log: the same status is written at most once
// per five seconds, a changed status at once.
#pragma once

#include <cstdint>

class YieldErrorThrottle {
public:
    static constexpr uint32_t kQuietMillis = 5000;

    // True when the error line for status should be written at now_ms (a tick count, which may
    // wrap). Remembers status either way.
    bool ShouldReport(int status, uint32_t now_ms) {
        bool report = status != last_status_ || now_ms - last_report_ms_ >= kQuietMillis;
        if (report) {
            last_report_ms_ = now_ms;
        }
        last_status_ = status;
        return report;
    }

private:
    int last_status_ = 0;
    uint32_t last_report_ms_ = 0;
};

// A clock that stands still until the test (or a fuzz target) moves it: installed as the
// replaceable clock for the life of the object, so every iot_timer deadline (packet and
// command time-outs, keep-alive, reconnection back-off) passes exactly when it is moved past.
//
//   FrozenClock clock;
//   clock.Advance(15001);   // a packet time-out of 15 s has run out
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

class FrozenClock {
public:
    FrozenClock() {
        Now() = platform::SystemNowMicros();
        previous_ = platform::SetClock([] { return Now().load(); });
    }
    ~FrozenClock() { platform::SetClock(previous_); }
    FrozenClock(const FrozenClock&) = delete;
    FrozenClock& operator=(const FrozenClock&) = delete;

    static void Advance(uint64_t milliseconds) { Now() += milliseconds * 1000; }

private:
    static std::atomic<uint64_t>& Now() {
        static std::atomic<uint64_t> now{0};
        return now;
    }
    platform::ClockFunction previous_ = nullptr;
};

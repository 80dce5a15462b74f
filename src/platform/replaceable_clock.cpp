// The wall clock every deadline of the IoT layer reads, the same on every system: the system's
// own (SystemNowMicros, in posix/ and win32/), unless a test has put another in its place.
#include <atomic>

#include "platform/platform.h"

namespace platform {
namespace {

std::atomic<ClockFunction> g_clock{nullptr};

}  // namespace

uint64_t NowMicros() {
    ClockFunction clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : SystemNowMicros();
}

ClockFunction SetClock(ClockFunction clock) {
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace platform

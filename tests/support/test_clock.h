// The library's replaceable clock in a test's hands for the life of the object: every iot_timer
// deadline (packet and command time-outs, keep-alive, reconnection back-off, the transport's
// waits) and every time the library reads passes exactly as the test moves it.
//
//   TestClock clock;                             // stands still at the real time of its start
//   clock.Advance(15001);                        // a packet time-out of 15 s has run out
//   TestClock jump(TestClock::kRunning);         // real time plus what Advance adds:
//   jump.Advance(60000);                         //   the keep-alive is due at once
//   TestClock fast(TestClock::kRunning, 100);    // a hundred times as fast: 3 s pass in 30 ms
//   TestClock fixed;
//   fixed.Set(1700000000ULL * 1000000 + 654321); // stands at that microsecond since 1970
//
// The clock is the process's, so its state is too: Advance, Set, Now and reads are static (a
// scripted peer's callback without captures may move it), and a clock made while another one
// lives takes over until it ends, when the other's state comes back. Advance and Now may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

class TestClock {
public:
    enum Mode { kFrozen, kRunning };

    explicit TestClock(Mode mode = kFrozen, uint64_t speed = 1) {
        saved_ = Snapshot();
        const uint64_t now = platform::SystemNowMicros();
        State& state = Shared();
        state.anchor_us = now;
        state.real_anchor_us = now;
        state.speed = mode == kRunning ? speed : 0;
        state.reads = 0;
        previous_ = platform::SetClock(&Now);
    }
    ~TestClock() {
        platform::SetClock(previous_);
        Restore(saved_);
    }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    // Moves the time forward.
    static void Advance(uint64_t milliseconds) { Shared().anchor_us += milliseconds * 1000; }
    // Puts the time at micros since 1970; a running clock runs on from there.
    static void Set(uint64_t micros) {
        Shared().real_anchor_us = platform::SystemNowMicros();
        Shared().anchor_us = micros;
    }
    // The time as the library reads it (counted in reads).
    static uint64_t Now() {
        State& state = Shared();
        ++state.reads;
        const uint64_t speed = state.speed.load();
        if (speed == 0) {
            return state.anchor_us.load();
        }
        return state.anchor_us.load() +
               (platform::SystemNowMicros() - state.real_anchor_us.load()) * speed;
    }
    // How often the clock was read since this one started.
    static uint64_t reads() { return Shared().reads.load(); }

private:
    struct State {
        std::atomic<uint64_t> anchor_us{0};       // the time at the anchor
        std::atomic<uint64_t> real_anchor_us{0};  // the real time at the anchor
        std::atomic<uint64_t> speed{0};           // 0: frozen
        std::atomic<uint64_t> reads{0};
    };
    struct Values {
        uint64_t anchor_us, real_anchor_us, speed, reads;
    };
    static State& Shared() {
        static State state;
        return state;
    }
    static Values Snapshot() {
        const State& state = Shared();
        return {state.anchor_us.load(), state.real_anchor_us.load(), state.speed.load(),
                state.reads.load()};
    }
    static void Restore(const Values& values) {
        State& state = Shared();
        state.anchor_us = values.anchor_us;
        state.real_anchor_us = values.real_anchor_us;
        state.speed = values.speed;
        state.reads = values.reads;
    }

    Values saved_{};
    platform::ClockFunction previous_ = nullptr;
};

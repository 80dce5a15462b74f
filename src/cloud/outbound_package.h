// A package a transmit hands to the session, and what became of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// What became of one package handed to the session.
enum class PackageOutcome : uint8_t {
    kNotSent,       // it did not go out (no session, or the session was lost before it could)
    kConfirmed,     // the broker acknowledged it
    kNotConfirmed,  // it went out, but no acknowledgement came in time: the gateway may still
                    // receive it, so sending it again may deliver it twice
    kAccepted,      // queued transmits: in line to go out; the session tells the rest later
};

// One package of a transmit call, with the frames it carries.
struct OutboundPackage {
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;
    PackageOutcome outcome = PackageOutcome::kNotSent;
};

// The frames of a channel's packages that were handed to the session and never confirmed (not
// confirmed in time, or queued and then not sent). Shared with the session, which counts what
// becomes of a queued package after the call that handed it over has returned.
using UnconfirmedFrames = std::shared_ptr<std::atomic<uint32_t>>;

#include "cloud/reconnect_policy.h"

void ReconnectPolicy::Connected(uint64_t now_ms) {
    connected_ = true;
    connected_at_ms_ = now_ms;
    subscription_trouble_ = false;
}

ReconnectPolicy::Verdict ReconnectPolicy::Lost(uint64_t now_ms, bool closed_by_peer) {
    const bool quick = connected_ && now_ms - connected_at_ms_ < kSettledMs;
    const bool trouble = subscription_trouble_;
    connected_ = false;
    subscription_trouble_ = false;
    // A session that lasted, or a loss that is no answer of the broker's (a reset, a link that
    // went silent): a fresh start.
    if (!quick || (!closed_by_peer && !trouble)) {
        wait_ms_ = kFirstWaitMs;
        steady_ = false;
        // A reset soon after the CONNACK may still be a take-over: a broker that closes a
        // connection whose last packet it has not read yet (a transmit on its way) resets it.
        // It counts towards a take-over only when an orderly close follows it.
        short_closes_ = quick ? 1 : 0;
        return Verdict::kRetry;
    }
    // The broker ended it soon after accepting it: the wait goes on growing from where it was.
    AttemptFailed();
    if (closed_by_peer && !trouble) {
        if (++short_closes_ >= 2) {
            return Verdict::kTakenOver;
        }
    } else {
        short_closes_ = 0;
    }
    return Verdict::kRetry;
}

void ReconnectPolicy::AttemptFailed() {
    if (steady_) {
        return;
    }
    if (wait_ms_ >= kLongestWaitMs) {
        steady_ = true;
        wait_ms_ = kSteadyWaitMs;
        return;
    }
    wait_ms_ = wait_ms_ * 2 > kLongestWaitMs ? kLongestWaitMs : wait_ms_ * 2;
}

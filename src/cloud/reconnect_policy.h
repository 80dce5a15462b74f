// What the session does after it lost its connection to the broker: how long it waits before the
// next attempt, and whether the session was taken over by another connection with the same
// client id (another program of the same account), after which it stops trying.
//
// Waits: 1 s after a loss, then doubling with each failed attempt up to 128 s; after the attempt
// that followed the 128 s wait, one attempt a second. A connection that the broker ends itself
// within kSettledMs of accepting it (it closes it, or closes after refusing the session's
// subscriptions: a node that cannot serve the session) does not reset the wait, which keeps
// growing, so that such a broker is not asked again and again; any other loss (a reset, a link
// gone silent) or one after a session that lasted starts afresh at 1 s.
//
// Taken over: a broker that ends a session it was not asked to end (the connection closed by the
// peer in order, no keep-alive failure, no error of ours) within kSettledMs of accepting it, twice
// in a row, is handing the client id to another connection each time: the session has been
// taken over. A reset within kSettledMs of the CONNACK followed by such a close counts the same:
// a broker resets the connection it hands over when that connection's last packet is still
// unread (a program taken over while it transmits); resets alone never make a take-over. A close
// that follows a subscription the broker refused or left unanswered is the broker's answer to
// that subscription, not a take-over.
//
// Example (times in ms): Connected(0); Lost(600000, closed by peer) -> retry in 1000 (a long
// session: not counted); Connected(601000); Lost(602000, closed by peer) -> retry in 2000 (one
// short close); Connected(604000); Lost(604500, closed by peer) -> taken over.
#pragma once

#include <cstdint>

class ReconnectPolicy {
public:
    static constexpr uint32_t kFirstWaitMs = 1000;
    static constexpr uint32_t kLongestWaitMs = 128000;
    static constexpr uint32_t kSteadyWaitMs = 1000;
    static constexpr uint32_t kSettledMs = 10000;

    enum class Verdict { kRetry, kTakenOver };

    // A connection was accepted at now_ms (the replaceable clock's milliseconds).
    void Connected(uint64_t now_ms);
    // A subscription of the current connection was refused or went unanswered.
    void SubscriptionTrouble() { subscription_trouble_ = true; }
    // The connection was lost at now_ms; closed_by_peer: the broker ended the stream in order.
    // kRetry: try again after WaitMs(); kTakenOver: stop trying.
    Verdict Lost(uint64_t now_ms, bool closed_by_peer);
    // An attempt failed: the next wait grows.
    void AttemptFailed();
    // The wait before the next attempt.
    uint32_t WaitMs() const { return wait_ms_; }
    // Back to a fresh start (a new session).
    void Reset() { *this = ReconnectPolicy(); }

private:
    uint32_t wait_ms_ = kFirstWaitMs;
    // Sessions in a row the broker closed soon after accepting them (a short reset before them
    // counts as one).
    uint32_t short_closes_ = 0;
    uint64_t connected_at_ms_ = 0;
    bool connected_ = false;
    bool subscription_trouble_ = false;
    bool steady_ = false;  // past the longest wait: one attempt a second
};

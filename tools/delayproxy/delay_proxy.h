// A TCP proxy on loopback that makes a far link out of a near one: it forwards every connection
// it accepts to a target address and holds every chunk it reads, in each direction, for half the
// round trip before it writes it on. Order is kept (a chunk never overtakes the one before it,
// also when the round trip is shortened), and a direction holds at most hold_limit bytes: once
// that much waits, the proxy stops reading from that side, so a fast sender meets the same
// back-pressure it would meet from a slow link, and memory stays bounded.
//
// The path can be broken the ways a real one breaks, from the owner's thread while traffic flows:
//   SetRtt(ms)        a new round trip for the chunks read from now on
//   ResetAll()        every connection ends with a TCP reset to both of its peers (RST), as when
//                     a middlebox on the path drops its state; new connections come through
//   BlackHole(ms)     nothing moves in either direction, and nothing is closed: the peers see a
//                     silent link; afterwards what was held goes on (TCP would retransmit it).
//                     A connection made in the hole reaches the target when it ends, unless
//                     the client gave up meanwhile (its SYNs were lost)
//   Refuse(ms)        new connections are refused (the port does not listen): the service is
//                     unreachable; connections already open go on
//   CloseAll()        every connection ends in order: each peer gets a FIN (a read of 0 bytes)
// Each returns once the proxy applied it (a reset is on the wire when ResetAll returns).
//
//   delayproxy::DelayProxy::Options options;
//   options.target_port = broker.port();
//   options.rtt_ms = 100;
//   delayproxy::DelayProxy proxy(options);
//   ASSERT_TRUE(proxy.Start());           // listens on 127.0.0.1:proxy.port()
//   ... the client under test connects to proxy.port() ...
//   proxy.ResetAll();                     // both peers read ECONNRESET
//   proxy.Stop();                         // or the destructor
//
// What a proxy cannot make far: the TCP handshake (the system completes a client's connect at
// once, so a connection costs no round trip before its first byte), TCP's own acknowledgements
// (each side's are local, so a sender's Nagle wait and congestion window see loopback), and
// the path's own loss (none: a black hole holds the bytes instead of dropping them).
//
// One thread of its own runs every connection (poll). POSIX sockets: not built for Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace delayproxy {

struct ProxyStats {
    uint64_t accepted = 0;    // connections accepted
    uint64_t open = 0;        // connections open now
    uint64_t failed = 0;      // accepted, but the target could not be reached (client reset)
    uint64_t resets = 0;      // connections ended by ResetAll or by a reset from a peer
    uint64_t abandoned = 0;   // accepted in a black hole, given up by the client before its end
    uint64_t bytes_up = 0;    // written to the target
    uint64_t bytes_down = 0;  // written to the clients
    uint64_t most_held = 0;   // the most bytes one direction of one connection ever held
};

class DelayProxy {
public:
    struct Options {
        std::string target_host = "127.0.0.1";  // a numeric address or a name
        uint16_t target_port = 0;
        uint16_t listen_port = 0;  // on 127.0.0.1; 0 takes a free port
        uint32_t rtt_ms = 0;
        size_t hold_limit = 1 << 20;  // bytes held per direction of one connection
    };

    explicit DelayProxy(const Options& options);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // Resolves the target, listens and starts the thread. False (with error()) when the target
    // does not resolve, the port cannot be bound, or the proxy already runs.
    bool Start();
    // Ends every connection in order, closes the port and ends the thread. Safe to repeat.
    void Stop();

    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

    void SetRtt(uint32_t rtt_ms);
    uint32_t rtt_ms() const;
    // Each returns the number of connections it ended.
    size_t ResetAll();
    size_t CloseAll();
    // ms 0 ends a black hole (or a refusal) at once.
    void BlackHole(uint32_t ms);
    void Refuse(uint32_t ms);

    ProxyStats Stats() const;

private:
    class Loop;
    Options options_;
    uint16_t port_ = 0;
    std::string error_;
    std::unique_ptr<Loop> loop_;
};

// The standalone program's command lines, shared with the in-process owner's tests:
//   rtt MS | reset | blackhole SECONDS | refuse SECONDS | close | stats | quit
// Applies one line to proxy and returns the answer line ("ok ...", or "error: ..."); *quit is set
// by "quit". Seconds may have a fraction ("blackhole 0.5").
std::string ApplyCommand(DelayProxy* proxy, const std::string& line, bool* quit);

}  // namespace delayproxy

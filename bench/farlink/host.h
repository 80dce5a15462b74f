// The far-link benchmark's host: a process that loads libTarnCloud.so from a folder of its own
// (beside its config.ini and cloud.log, as a host program does) and runs what the benchmark
// asks, one command line at a time on standard input, one answer line each on standard output.
// Times are microseconds; "longest" is the longest single export call of the kind named.
//
//   connect REST CRED USER PASSWORD  -> connect RESULT US
//   open COUNT THREADS               -> open OPEN_NOW US LONGEST_US (the devices up to COUNT-1
//                                       not yet open, from THREADS threads at once; then both
//                                       channels of each started)
//   close THREADS                    -> close CLOSED US LONGEST_US  (every open device)
//   transmit THREADS FRAMES SECONDS [WAIT_MS]
//                                    -> transmit CALLS FRAMES_OK FAILED LONGEST_US PROBES
//                                       PROBE_LONGEST_US
//       thread t transmits FRAMES frames per call on channel t (device t/2, channel t%2) for
//       SECONDS; meanwhile a probe thread calls TCAN_Receive on a channel of the next device:
//       with wait 0 every millisecond, or without pause with a wait of WAIT_MS
//   watch on [tick] | watch off      -> ok  (on: the figures below start again from zero)
//       the drain thread sweeps every open channel with TCAN_Receive (wait 0), a watcher calls
//       TCAN_GetReference (session state) and TCAN_GetReceiveNum every 10 ms, and with tick a
//       ticker transmits one frame on device 0 every 250 ms
//   mark STAMP_US                    -> ok  (the first frame published at or after STAMP_US
//                                       is noted)
//   report                           -> report FRAMES P50_US P99_US FIRST_AFTER_MARK_US
//                                       LONGEST_RX_US LONGEST_INFO_US LONGEST_TX_US TICKS
//                                       TICKS_FAILED
//   calls SECONDS FIRST_ID FILE      -> calls N FAILED  (one frame per call on channel 0 for
//                                       SECONDS, identifiers from FIRST_ID; FILE gets one line
//                                       per call: "id frames start_us end_us")
//   quit                             -> bye DISCONNECT_US
//
// Frames that the gateways publish carry their publish time (CLOCK_REALTIME, microseconds) in
// their first 8 data bytes, so the host takes each frame's latency.
#pragma once

#include <string>

namespace farlink {

int RunHost(const std::string& folder);

}  // namespace farlink

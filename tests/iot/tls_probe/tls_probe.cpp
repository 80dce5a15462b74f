// One TLS connect through the library's transport, for the policy table (tls_policy.py), which
// runs it natively and, cross-built, under Wine, so that both back ends meet the same servers:
//
//   tls_probe HOST PORT CAFILE [HANDSHAKE_MS]
//
// connects, sends "ping" and reads 4 bytes back (the echo servers return them), and prints one
// line: the status, the failure, the protocol and suite agreed, how many reports the record
// made, and the reason in words, for example
//   status=IOT_OK failure=none protocol=TLSv1.3 suite=TLS_AES_256_GCM_SHA384 echo=ping reports=0
//   status=IOT_E_TLS_CONNECT failure=certificate protocol=- suite=- echo=- reports=1 reason=...
// Exits 0 whenever it could try.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iot/iot_network.h"
#include "iot/iot_tls.h"

namespace {

const char* FailureName(iot_connect_failure failure) {
    switch (failure) {
        case IOT_CONNECT_FAILURE_NONE:
            return "none";
        case IOT_CONNECT_FAILURE_CA_FILE:
            return "ca_file";
        case IOT_CONNECT_FAILURE_HANDSHAKE:
            return "handshake";
        case IOT_CONNECT_FAILURE_CERTIFICATE:
            return "certificate";
        case IOT_CONNECT_FAILURE_TIMED_OUT:
            return "timed_out";
        case IOT_CONNECT_FAILURE_REFUSED:
            return "refused";
        default:
            return "other";
    }
}

void CountReport(void* context, bool, const char* text) {
    ++*static_cast<int*>(context);
    std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tls_probe HOST PORT CAFILE [HANDSHAKE_MS]\n");
        return 2;
    }
    int reports = 0;
    const iot_reporter reporter{CountReport, &reports};
    iot_network network{};
    if (iot_tls_network_init(&network, argv[1], static_cast<uint16_t>(std::atoi(argv[2])),
                             argv[3]) != IOT_OK) {
        std::fprintf(stderr, "tls_probe: no record\n");
        return 2;
    }
    network.reporter = &reporter;
    if (argc > 4) {
        network.timeout_ms = static_cast<uint32_t>(std::atoi(argv[4]));
    }
    iot_status status = network.ops.connect(&network, nullptr);
    const char* protocol = "-";
    const char* suite = "-";
    std::string echo = "-";
    if (status == IOT_OK && iot_tls_agreed(&network, &protocol, &suite)) {
        iot_timer timer;
        iot_timer_start_ms(&timer, 5000);
        size_t count = 0;
        unsigned char buffer[4] = {};
        if (network.ops.write(&network, reinterpret_cast<const unsigned char*>("ping"), 4, &timer,
                              &count) == IOT_OK &&
            network.ops.read(&network, buffer, 4, &timer, &count) == IOT_OK) {
            echo.assign(reinterpret_cast<char*>(buffer), 4);
        }
    }
    char reason[320] = "";
    iot_tls_failure_report(&network, reason, sizeof reason);
    std::printf("status=%s failure=%s protocol=%s suite=%s echo=%s reports=%d reason=%s\n",
                iot_status_name(status), FailureName(network.connect_failure), protocol, suite,
                echo.c_str(), reports, reason);
    std::fflush(stdout);
    network.ops.disconnect(&network);
    network.ops.destroy(&network);
    return 0;
}

// The cause of a TLS connect that failed, as the session takes it from the transport: a server
// that never answers the handshake timed out (not "does not speak TLS"), a plain server speaks no
// TLS; both with the reason in words for the log line.
#include "cloud/connect_cause.h"

#include <gtest/gtest.h>

#include <string>

#include "iot/tls_peer.h"
#include "support/test_clock.h"

namespace {

int32_t NoBody(iot_http_request*) { return 0; }

class ConnectCauseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = iot_test::MakeTempDir("cause");
        certs_ok_ = iot_test::MakeCertificates(dir_);
    }
    static void TearDownTestSuite() { iot_test::RemoveTree(dir_); }

    ConnectCause LoginTo(const char* mode) {
        EXPECT_TRUE(certs_ok_);
        iot_test::TlsServer server(dir_ + "/server.crt", dir_ + "/server.key", mode);
        const std::string ca = dir_ + "/ca.crt";
        const iot_reporter quiet{iot_report_nowhere, nullptr};
        iot_http_request request{};
        request.scheme = "https";
        request.host = "localhost";
        request.port = server.port();
        request.path = "/v1/auth/login";
        request.ca_file = ca.c_str();
        request.on_body = NoBody;
        request.reporter = &quiet;
        ConnectCause cause;
        EXPECT_EQ(SendRequest(&request, "{}", 2, "application/json", TARN_CAUSE_AT_REST, &cause),
                  IOT_E_TLS_CONNECT);
        return cause;
    }

    static inline std::string dir_;
    static inline bool certs_ok_ = false;
};

TEST_F(ConnectCauseTest, AHandshakeWithoutAnswerTimedOutAndAPlainServerSpeaksNoTls) {
    {
        TestClock fast(TestClock::kRunning, 50);  // the handshake's 10 s in 200 ms
        ConnectCause cause = LoginTo("mute");
        EXPECT_EQ(cause.Value(), static_cast<uint32_t>(TARN_CAUSE_AT_REST | TARN_CAUSE_TIMED_OUT));
        EXPECT_EQ(cause.detail, "no answer to the TLS handshake within 10 s");
    }
    ConnectCause cause = LoginTo("plain");
    EXPECT_EQ(cause.Value(), static_cast<uint32_t>(TARN_CAUSE_AT_REST | TARN_CAUSE_TLS_HANDSHAKE));
    EXPECT_FALSE(cause.detail.empty());
}

}  // namespace

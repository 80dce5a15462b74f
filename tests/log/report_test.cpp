// The IoT layer's reports: their one-line prefix, their level, and the route the owner of the
// settings chose.
#include "log/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The text is copied into a std::string, so a record stays valid after the route call that
// delivered it has returned.
struct Received {
    bool error;
    std::string text;
};
// Keep gets no context argument, so it stores what it receives here; the test clears the list
// before installing it.
std::vector<Received> g_received;

void Keep(bool error, const char* text) { g_received.push_back(Received{error, text}); }

TEST(ReportTest, ARouteReceivesEachReportWholeAndStandardOutputIsTheDefault) {
    g_received.clear();
    iot_report_route(Keep);
    IOT_REPORT_ERROR("connect error : errno=%d\n  ! more\n", 111);
    IOT_REPORT_WARN(" Client is null! ");
    // A message longer than the report's buffer is cut inside it.
    iot_report("ERROR: ", "long_one", 7, "%s", std::string(5000, 'x').c_str());
    // Detaching Keep here fixes the count at three, which the last check relies on to show that
    // later reports bypass it.
    iot_report_route(nullptr);
    ASSERT_EQ(g_received.size(), 3u);
    // The macros expand inside this test body, so the function name in their prefix equals
    // __func__ here.
    const std::string function = __func__;
    EXPECT_TRUE(g_received[0].error);
    EXPECT_EQ(g_received[0].text.rfind("ERROR: " + function + " L#", 0), 0u) << g_received[0].text;
    EXPECT_NE(g_received[0].text.find(" connect error : errno=111\n  ! more\n"), std::string::npos);
    EXPECT_FALSE(g_received[1].error);
    EXPECT_EQ(g_received[1].text.rfind("WARN:  " + function + " L#", 0), 0u) << g_received[1].text;
    // The prefix counts towards the 1023 characters: "ERROR: long_one L#7 " takes 20, leaving 1003
    // of the 5000 x's.
    EXPECT_EQ(g_received[2].text.size(), 1023u);
    EXPECT_EQ(g_received[2].text.rfind("ERROR: long_one L#7 xxx", 0), 0u);

    testing::internal::CaptureStdout();
    iot_report_route(iot_report_nowhere);
    IOT_REPORT_ERROR("dropped\n");
    iot_report_route(nullptr);
    IOT_REPORT_ERROR("shown\n");
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown.find("dropped"), std::string::npos) << shown;
    // One newline comes from the message itself; the second is added on the way to standard
    // output.
    EXPECT_NE(shown.find(" shown\n\n"), std::string::npos) << shown;
    EXPECT_EQ(g_received.size(), 3u);
}

}  // namespace

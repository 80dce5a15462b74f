// The IoT layer's reports: their one-line prefix, their level, and the reporter of the
// connection they concern (two at once keep their own reports; none is standard output).
#include "log/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Received {
    bool error;
    std::string text;
};

void Keep(void* context, bool error, const char* text) {
    static_cast<std::vector<Received>*>(context)->push_back(Received{error, text});
}

TEST(ReportTest, EachReporterReceivesItsOwnReportsWholeAndNoneMeansStandardOutput) {
    std::vector<Received> first;
    std::vector<Received> second;
    const iot_reporter to_first{Keep, &first};
    const iot_reporter to_second{Keep, &second};
    IOT_REPORT_ERROR_TO(&to_first, "connect error : errno=%d\n  ! more\n", 111);
    IOT_REPORT_WARN_TO(&to_second, " Client is null! ");
    // A message longer than the report's buffer is cut inside it.
    iot_report_to(&to_first, "ERROR: ", "long_one", 7, "%s", std::string(5000, 'x').c_str());
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);
    const std::string function = __func__;
    EXPECT_TRUE(first[0].error);
    EXPECT_EQ(first[0].text.rfind("ERROR: " + function + " L#", 0), 0u) << first[0].text;
    EXPECT_NE(first[0].text.find(" connect error : errno=111\n  ! more\n"), std::string::npos);
    EXPECT_FALSE(second[0].error);
    EXPECT_EQ(second[0].text.rfind("WARN:  " + function + " L#", 0), 0u) << second[0].text;
    EXPECT_EQ(first[1].text.size(), 1023u);
    EXPECT_EQ(first[1].text.rfind("ERROR: long_one L#7 xxx", 0), 0u);

    testing::internal::CaptureStdout();
    const iot_reporter nowhere{iot_report_nowhere, nullptr};
    const iot_reporter no_sink{nullptr, nullptr};
    IOT_REPORT_ERROR_TO(&nowhere, "dropped\n");
    IOT_REPORT_ERROR_TO(nullptr, "shown\n");
    IOT_REPORT_ERROR_TO(&no_sink, "also shown\n");
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown.find("dropped"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" shown\n\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" also shown\n\n"), std::string::npos) << shown;
    EXPECT_EQ(first.size() + second.size(), 3u);
}

}  // namespace

/*
 * Writes small ini files to the temporary folder and checks what platform::ReadProfileString
 * returns from them. A table of cases covers lookup, matching and the fallback value, while a
 * separate test covers a value longer than the output buffer. Each test removes its file at the
 * end, though a failed ASSERT returns before that.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

struct ProfileCase {
    const char* content;  // nullptr: no file at all
    const char* section;
    const char* key;
    const char* expected;
};

class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTest, ReadsLikeThePrivateProfileReader) {
    const ProfileCase& c = GetParam();
    // A file of this run's own: ctest runs the cases as parallel processes, and other runs may
    // share the temporary folder.
    std::string path =
        ::testing::TempDir() + "profile_test_" + std::to_string(platform::RandomU32()) + ".ini";
    // The case without content needs the path to be absent, so a leftover file with the same name
    // must go first.
    std::remove(path.c_str());
    if (c.content != nullptr) {
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(c.content, file);
        std::fclose(file);
    }
    char out[128];
    // "https" is the fallback, so a case expecting it shows that nothing was found; no file in the
    // table contains that value.
    platform::ReadProfileString(c.section, c.key, "https", out, sizeof out, path.c_str());
    EXPECT_STREQ(out, c.expected);
    std::remove(path.c_str());
}

// Section and key match regardless of case, and blanks around the value are dropped, as is the
// carriage return of CRLF files. A key that is present but empty yields "" and not the fallback,
// and a key in another section does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileTest,
    ::testing::Values(
        ProfileCase{nullptr, "TarnCloud", "protocol", "https"},
        ProfileCase{"[TarnCloud]\nprotocol=http\n", "TarnCloud", "protocol", "http"},
        ProfileCase{"[tarncloud]\nPROTOCOL = http \n", "TarnCloud", "protocol", "http"},
        ProfileCase{"[Other]\nprotocol=http\n", "TarnCloud", "protocol", "https"},
        ProfileCase{"[TarnCloud]\nother=1\n", "TarnCloud", "protocol", "https"},
        ProfileCase{"[TarnCloud]\nprotocol=\n", "TarnCloud", "protocol", ""},
        ProfileCase{"[TarnCloud]\r\nprotocol=http\r\n", "TarnCloud", "protocol", "http"},
        ProfileCase{"; comment\n[TarnCloud]\ncafile=/tmp/ca.pem\n[Next]\ncafile=x\n", "TarnCloud",
                    "cafile", "/tmp/ca.pem"}));

TEST(ProfileTest, CutsAtTheBufferSize) {
    std::string path =
        ::testing::TempDir() + "profile_long_" + std::to_string(platform::RandomU32()) + ".ini";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "[TarnCloud]\nprotocol=%s\n", std::string(300, 'x').c_str());
    std::fclose(file);
    char out[128];
    size_t stored = platform::ReadProfileString("TarnCloud", "protocol", "https", out, sizeof out,
                                                path.c_str());
    // The 128-byte buffer holds 127 characters plus the terminator, and the returned count leaves
    // the terminator out.
    EXPECT_EQ(stored, 127u);
    EXPECT_EQ(std::string(out), std::string(127, 'x'));
    std::remove(path.c_str());
}

}  // namespace

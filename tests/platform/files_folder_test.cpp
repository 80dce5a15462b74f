/*
 * Checks which folder platform::FilesFolder reports as TARNCLOUD_HOME changes, and what it does
 * when the buffer is too small. The tests set the variable through SetHome and mostly read the
 * result through Folder, which also compares the returned length with the text. The variable
 * belongs to the whole process, so the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

void SetHome(const char* value) {
#if defined(_WIN32)
    _putenv_s("TARNCLOUD_HOME", value != nullptr ? value : "");
#else
    // Unset and empty are distinct states here, whereas _putenv_s removes the variable when given
    // an empty value.
    if (value == nullptr) {
        unsetenv("TARNCLOUD_HOME");
    } else {
        setenv("TARNCLOUD_HOME", value, 1);
    }
#endif
}

std::string Folder() {
    char buffer[512];
    size_t length = platform::FilesFolder(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer).size(), length) << "the length is the terminated text's";
    return std::string(buffer, length);
}

class FilesFolderTest : public ::testing::Test {
protected:
    void TearDown() override { SetHome(nullptr); }
};

TEST_F(FilesFolderTest, IsTheExecutablesFolderUnlessTheHostNamesOne) {
    char path[512];
    std::string executable(path, platform::ExecutablePath(path, sizeof path));
    // Adding 1 keeps the separator; with none found, npos + 1 wraps to 0 and the assertion below
    // stops the test.
    std::string own = executable.substr(0, executable.find_last_of(platform::PathSeparator()) + 1);
    ASSERT_FALSE(own.empty());

    SetHome(nullptr);
    EXPECT_EQ(Folder(), own);
    SetHome("");
    EXPECT_EQ(Folder(), own) << "an empty value names nothing";

    const std::string separator(1, platform::PathSeparator());
    SetHome("state/tarncloud");
    EXPECT_EQ(Folder(), "state/tarncloud" + separator) << "config.ini joins it directly";
    SetHome("state/tarncloud/");
    EXPECT_EQ(Folder(), "state/tarncloud/") << "no second separator";
}

TEST_F(FilesFolderTest, AFolderThatDoesNotFitGivesNothing) {
    SetHome("0123456789");
    // Ten characters, a separator and the terminator need 12 bytes, so 11 is one short. The
    // initial text proves that the failing call empties the buffer.
    char buffer[11] = "untouched";
    EXPECT_EQ(platform::FilesFolder(buffer, sizeof buffer), 0u) << "the separator needs a byte";
    EXPECT_STREQ(buffer, "");
    char fits[12];
    EXPECT_EQ(platform::FilesFolder(fits, sizeof fits), 11u);
}

}  // namespace

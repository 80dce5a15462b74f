// Server addresses as tcloud takes them, and the password rules that need no terminal.
#include "options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tcloud {
namespace {

// Checks address parsing with two tables, one of accepted texts and one of refused texts paired
// with a fragment of the expected reason. The password tests then drive ReadPassword through a
// scratch file and the TCLOUD_PASSWORD variable, which the fixture clears before and after each
// test. The last test runs a command line through Parse and then ReadConnectionSettings, since the
// refusal belongs to the second step.
TEST(ParseEndpoint, TakesNamesAddressesAndBracketedIpv6) {
    const struct {
        const char* text;
        const char* host;
        uint32_t port;
    } cases[] = {
        {"cloud.example", "cloud.example", 443},
        {"cloud.example:8443", "cloud.example", 8443},
        {"127.0.0.1:42483", "127.0.0.1", 42483},
        {"my_host-1", "my_host-1", 443},
        {"[::1]:42483", "::1", 42483},
        {"[::1]", "::1", 443},
        {"[2001:db8::7]:8143", "2001:db8::7", 8143},
        {"[fe80::1%eth0]:9", "fe80::1%eth0", 9},
        {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", 1},
    };
    for (const auto& c : cases) {
        Endpoint endpoint;
        std::string reason;
        ASSERT_TRUE(ParseEndpoint(c.text, 443, &endpoint, &reason)) << c.text << ": " << reason;
        EXPECT_TRUE(endpoint.set);
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port) << c.text;
        // Text that carries a port must come back unchanged, so "[::1]:42483" yields itself. Text
        // without one is compared with the rendering of the same host at port 443. "[::1]" is
        // named explicitly because its colons belong to the address; another bracketed case
        // without a port would need the same exception.
        EXPECT_EQ(EndpointText(endpoint), std::string(c.text).find(':') == std::string::npos ||
                                                  std::string(c.text) == "[::1]"
                                              ? EndpointText({true, c.host, 443})
                                              : std::string(c.text));
    }
}

TEST(ParseEndpoint, RejectsUrlsAndMalformedAddressesWithTheReason) {
    const struct {
        const char* text;
        const char* reason_part;
    } cases[] = {
        {"https://127.0.0.1:42483", "without a scheme"},
        {"http://cloud.example", "without a scheme"},
        {"cloud.example/v1", "without a path"},
        {"alice@cloud.example", "without a path, user"},
        {"cloud example", "blanks"},
        {"::1", "IPv6 address in brackets"},
        {"::1:42483", "IPv6 address in brackets"},
        {"[::1", "closing bracket"},
        {"[::1]42483", "only :PORT"},
        {"[cloud.example]:1", "not an IPv6 address"},
        {"[fe80::1%]", "not an IPv6 address"},
        {"", "no host"},
        {":443", "no host"},
        {"[]:443", "not an IPv6 address"},
        {"host:0", "1-65535"},
        {"host:65536", "1-65535"},
        {"host:", "1-65535"},
        {"host:12ab", "1-65535"},
        {"ho$t", "letters, digits"},
    };
    for (const auto& c : cases) {
        Endpoint endpoint;
        // A marker value: if parsing wrote the host before finding a later error, as in
        // "host:65536", the marker would be lost.
        endpoint.host = "kept";
        std::string reason;
        EXPECT_FALSE(ParseEndpoint(c.text, 443, &endpoint, &reason)) << c.text;
        EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.text << ": " << reason;
        EXPECT_EQ(endpoint.host, "kept") << "a failed parse leaves the endpoint alone";
    }
}

class PasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time off each other's file.
        path_ = ::testing::TempDir() + "tcloud_password_" + std::to_string(getpid());
        // A value inherited from the developer's shell must not decide the outcome.
        unsetenv("TCLOUD_PASSWORD");
    }
    void TearDown() override {
        std::remove(path_.c_str());
        unsetenv("TCLOUD_PASSWORD");
    }
    // Opening with "w" truncates, so a test can call this repeatedly and each call replaces the
    // content. The mode is set explicitly so that it doesn't depend on the umask. A failed ASSERT
    // here leaves only this helper, not the calling test.
    void Write(const char* content) {
        FILE* file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(content, file);
        std::fclose(file);
        chmod(path_.c_str(), 0600);
    }
    std::string path_;
};

TEST_F(PasswordTest, TheFilesFirstLineWithoutItsEndAndNeverAnEmptyOne) {
    ConnectionSettings settings;
    settings.user = "demo";
    settings.password_file = path_;
    std::string password;
    std::string error;
    // Both bytes of the CRLF must go: a leftover "\r" would make the password seven characters
    // instead of six.
    Write("s3cret\r\nsecond line\n");
    ASSERT_TRUE(ReadPassword(settings, &password, &error)) << error;
    EXPECT_EQ(password, "s3cret");

    // No bytes at all, a bare LF and a bare CRLF all count as an empty first line.
    for (const char* empty : {"", "\n", "\r\n"}) {
        Write(empty);
        EXPECT_FALSE(ReadPassword(settings, &password, &error));
        EXPECT_NE(error.find("is empty"), std::string::npos) << error;
    }

    // With no file named, the variable is the source under test. Set to "" is a different state
    // from unset, and the message must say so.
    settings.password_file.clear();
    setenv("TCLOUD_PASSWORD", "", 1);
    EXPECT_FALSE(ReadPassword(settings, &password, &error));
    EXPECT_NE(error.find("TCLOUD_PASSWORD is set but empty"), std::string::npos) << error;
}

TEST(ConnectionSettings, APasswordOnTheCommandLineIsRefusedWithAHint) {
    // Writable arrays, because argv holds char* and string literals don't convert to that.
    char program[] = "tcloud";
    char option[] = "--password";
    char value[] = "x";
    char user[] = "--user=demo";
    char* argv[] = {program, option, value, user};
    CommandLine line;
    std::string error;
    // Parsing has to succeed with --password present, so that the refusal can come later with a
    // hint instead of as a parse error.
    ASSERT_TRUE(line.Parse(4, argv, 1, ConnectionOptions(), &error)) << error;
    EXPECT_TRUE(line.positional().empty()) << "the value is the option's, not an argument";
    ConnectionSettings settings;
    EXPECT_FALSE(ReadConnectionSettings(line, &settings, &error));
    EXPECT_NE(error.find("--password-file FILE"), std::string::npos) << error;
}

}  // namespace
}  // namespace tcloud

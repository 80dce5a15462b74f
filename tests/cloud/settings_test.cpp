// config.ini read into the settings record: each key, its default, and the folder it is
// read from.
#include "cloud/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace {

// A folder of its own with the given config.ini (none for null), ending in its separator.
class ConfigFolder {
public:
    explicit ConfigFolder(const char* config_text) {
        static int made = 0;
        path_ = std::filesystem::path(::testing::TempDir()) /
                ("tarn_settings_" + std::to_string(platform::RandomU32()) + "_" +
                 std::to_string(++made));
        std::filesystem::create_directories(path_);
        if (config_text != nullptr) {
            std::ofstream(path_ / "config.ini") << config_text;
        }
    }
    ~ConfigFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string folder() const { return path_.string() + platform::PathSeparator(); }
    ConfigSettings Read() const { return ReadConfigSettings(folder()); }

private:
    std::filesystem::path path_;
};

// https and http in any case, blanks around them ignored; anything else is refused as written
// (and the scheme stays https), so that no slip of the pen sends the password in the clear.
TEST(ConfigSettingsTest, ProtocolIsHttpsOrHttpInAnyCaseAndAnythingElseIsRefused) {
    struct Case {
        const char* config;
        const char* protocol;
        const char* refused;
    } cases[] = {
        {nullptr, "https", ""},
        {"[TarnCloud]\nprotocol=http\n", "http", ""},
        {"[TarnCloud]\nprotocol = HTTPS \n", "https", ""},
        {"[TarnCloud]\nprotocol=\tHttp\n", "http", ""},
        {"[Other]\nprotocol=http\n", "https", ""},
        {"[TarnCloud]\nprotocol=\n", "https", ""},  // refused: empty is no scheme
        {"[TarnCloud]\nprotocol=HTTPS-ish\n", "https", "HTTPS-ish"},
        {"[TarnCloud]\nprotocol=tls\n", "https", "tls"},
        {"[TarnCloud]\nprotocol=htps\n", "https", "htps"},
        {"[TarnCloud]\nprotocol=https://\n", "https", "https://"},
    };
    for (const Case& c : cases) {
        const ConfigSettings settings = ConfigFolder(c.config).Read();
        EXPECT_EQ(settings.protocol, c.protocol) << (c.config != nullptr ? c.config : "none");
        EXPECT_EQ(settings.refused_protocol, c.refused) << (c.config ? c.config : "none");
        const bool refused =
            c.refused[0] != '\0' || (c.config != nullptr && std::strstr(c.config, "protocol=\n"));
        EXPECT_EQ(settings.protocol_refused, refused) << (c.config ? c.config : "none");
    }
}

// Off unless config.ini switches it on; a value that is not plainly off counts as on, so that a
// slip of the pen never sends the MQTT password in the clear.
TEST(ConfigSettingsTest, MqttTlsIsOffByDefaultAndOnUnlessPlainlyOff) {
    struct Case {
        const char* config;
        bool on;
    } cases[] = {
        {nullptr, false},
        {"[TarnCloud]\nprotocol=https\n", false},
        {"[TarnCloud]\nmqtt_tls=0\n", false},
        {"[TarnCloud]\nmqtt_tls = Off\n", false},
        {"[TarnCloud]\nmqtt_tls=\n", false},
        {"[TarnCloud]\nmqtt_tls=1\n", true},
        {"[TarnCloud]\nMQTT_TLS=true\n", true},
        {"[TarnCloud]\nmqtt_tls=ture\n", true},
        {"[Other]\nmqtt_tls=1\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConfigFolder(c.config).Read().mqtt_tls, c.on)
            << (c.config != nullptr ? c.config : "no config.ini");
    }
}

TEST(ConfigSettingsTest, ARelativeCaFileIsTakenFromTheFolderAndNoneMeansTheSystems) {
    ConfigFolder relative("[TarnCloud]\ncafile = certs/ca.pem\n");
    EXPECT_EQ(relative.Read().ca_file, relative.folder() + "certs/ca.pem");
    EXPECT_EQ(ConfigFolder("[TarnCloud]\ncafile=/etc/tarncloud/ca.pem\n").Read().ca_file,
              "/etc/tarncloud/ca.pem");
    EXPECT_EQ(ConfigFolder("[TarnCloud]\ncafile=C:\\certs\\ca.pem\n").Read().ca_file,
              "C:\\certs\\ca.pem");
    EXPECT_EQ(ConfigFolder("[TarnCloud]\ncafile=\n").Read().ca_file, "");
    EXPECT_EQ(ConfigFolder(nullptr).Read().ca_file, "");
}

// No files folder known: the switches still come from config.ini in the working folder, but a
// CA file is never taken from there. (Windows looks for a bare profile name in its own folder.)
TEST(ConfigSettingsTest, WithNoFolderTheWorkingFoldersFileGivesTheSwitchesButNoCaFile) {
#ifdef _WIN32
    GTEST_SKIP() << "the system's profile reader finds a bare name in the Windows folder";
#endif
    ConfigFolder here("[TarnCloud]\nprotocol=http\nmqtt_tls=1\ncafile=ca.pem\n");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(here.folder());
    const ConfigSettings settings = ReadConfigSettings("");
    std::filesystem::current_path(before);
    EXPECT_EQ(settings.protocol, "http");
    EXPECT_TRUE(settings.mqtt_tls);
    EXPECT_EQ(settings.ca_file, "");
}

TEST(ConfigSettingsTest, DiagnosticsChooseTheReportRoute) {
    struct Case {
        const char* config;
        iot_report_sink route;
    } cases[] = {
        {nullptr, nullptr},
        {"[TarnCloud]\ndiagnostics=stdout\n", nullptr},
        {"[TarnCloud]\ndiagnostics = Log\n", iot_report_to_log},
        {"[TarnCloud]\ndiagnostics=NONE\n", iot_report_nowhere},
        {"[TarnCloud]\ndiagnostics=syslog\n", nullptr},  // named in cloud.log
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConfigFolder(c.config).Read().diagnostics, c.route)
            << (c.config != nullptr ? c.config : "no config.ini");
    }
}

// How much cloud.log keeps: traffic unless the file says session or errors; a value it does not
// know keeps every line and leaves a complaint for the log.
TEST(ConfigSettingsTest, LogChoosesTheDetailOfCloudLog) {
    struct Case {
        const char* config;
        Logger::Detail detail;
        bool complaint;
    } cases[] = {
        {nullptr, Logger::Detail::kTraffic, false},
        {"[TarnCloud]\nlog=traffic\n", Logger::Detail::kTraffic, false},
        {"[TarnCloud]\nlog = Session\n", Logger::Detail::kSession, false},
        {"[TarnCloud]\nLOG=errors\n", Logger::Detail::kErrors, false},
        {"[TarnCloud]\nlog=quiet\n", Logger::Detail::kTraffic, true},
    };
    for (const Case& c : cases) {
        const ConfigSettings settings = ConfigFolder(c.config).Read();
        EXPECT_EQ(settings.log.detail, c.detail) << (c.config != nullptr ? c.config : "none");
        EXPECT_EQ(settings.complaints.size(), c.complaint ? 1u : 0u);
    }
    EXPECT_EQ(ConfigFolder("[TarnCloud]\nlog=quiet\n").Read().complaints.at(0),
              "config.ini: log=quiet is none of traffic, session, errors: every line is written");
}

TEST(ConfigSettingsTest, TransmitModeAndClientIdAreReadInAnyCase) {
    struct Case {
        const char* config;
        TransmitMode transmit;
        bool unique_client_id;
    } cases[] = {
        {nullptr, TransmitMode::kAwaitAcknowledgements, false},
        {"[TarnCloud]\ntransmit=Queued\nmqtt_client_id=UNIQUE\n", TransmitMode::kQueued, true},
        {"[TarnCloud]\ntransmit=wait\nmqtt_client_id=\n", TransmitMode::kAwaitAcknowledgements,
         false},
        // Unknown values keep the defaults (and are named in cloud.log).
        {"[TarnCloud]\ntransmit=later\nmqtt_client_id=mine\n", TransmitMode::kAwaitAcknowledgements,
         false},
    };
    for (const Case& c : cases) {
        const ConfigSettings settings = ConfigFolder(c.config).Read();
        const char* name = c.config != nullptr ? c.config : "no config.ini";
        EXPECT_EQ(settings.transmit, c.transmit) << name;
        EXPECT_EQ(settings.unique_client_id, c.unique_client_id) << name;
    }
}

// A config.ini that is there but cannot be read as text, or is not a plain file of the user's,
// is not read at all: the defaults apply and one complaint names the file and why. A link is
// never followed, even to a good file.
TEST(ConfigSettingsTest,
     AConfigIniThatCannotBeReadAsTextGivesTheDefaultsAndSaysWhy){struct Case{const char * what;
std::function<void(const std::filesystem::path&)> make;
const char* why;
}  // namespace
cases[] = {
    {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
     "is a folder"},
    {"random bytes",
     [](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::binary)
             << std::string("[TarnCloud]\nprotocol=http\n\x00\x9b\x01", 29);
     },
     "holds a byte that is no text (0x00 at offset 26)"},
    {"UTF-16 text",
     [](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::binary) << std::string("\xff\xfe[\0T\0", 6);
     },
#ifdef _WIN32
     nullptr},  // the system's reader takes it
#else
     "is UTF-16 text, which is read here as UTF-8 only"},
#endif
    {"more than a settings file holds",
     [](const std::filesystem::path& file) {
         std::ofstream(file) << "[TarnCloud]\nprotocol=http\n" << std::string(1 << 20, ';');
     },
     "is larger than 1048576 bytes"},
#ifndef _WIN32
    {"a link to a good file",
     [](const std::filesystem::path& file) {
         std::ofstream(file.string() + ".real") << "[TarnCloud]\nprotocol=http\n";
         std::filesystem::create_symlink(file.string() + ".real", file);
     },
     "is a symbolic link"},
#endif
};
for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigFolder folder(nullptr);
    c.make(folder.folder() + "config.ini");
    const ConfigSettings settings = folder.Read();
    if (c.why == nullptr) {
        EXPECT_TRUE(settings.complaints.empty());
        continue;
    }
    EXPECT_EQ(settings.protocol, "https");
    EXPECT_FALSE(settings.protocol_refused);
    ASSERT_EQ(settings.complaints.size(), 1u);
    EXPECT_EQ(settings.complaints[0], "config.ini: " + folder.folder() + "config.ini " + c.why +
                                          ": it is not read, the defaults apply");
}
// A byte order mark before the first line is text.
ConfigFolder marked("\xEF\xBB\xBF[TarnCloud]\nprotocol=http\n");
EXPECT_EQ(marked.Read().protocol, "http");
EXPECT_TRUE(marked.Read().complaints.empty());
}

}  // namespace

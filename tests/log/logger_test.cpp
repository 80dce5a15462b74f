// cloud.log lies beside the host's executable, so every case runs a host process from a
// temporary folder of its own: this test program, linked (or copied) into the folder and
// started with TARN_LOGGER_CHILD naming the scenario it plays before main runs.
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

const char kBanner[] = "================= Logging V1.0.11.30103 =================";
const size_t kThreads = 8;
const size_t kLinesPerThread = 200;

std::string Repeat(char c, size_t count) { return std::string(count, c); }

// count line feeds as the log writes them.
std::string Escapes(size_t count) {
    std::string escaped;
    for (size_t i = 0; i < count; ++i) {
        escaped += "\\x0A";
    }
    return escaped;
}

// ---- the host side: scenarios played in the child process ----------------------------------

void PlayScenario(const std::string& scenario) {
    Logger& log = Logger::Instance();
    if (scenario == "lines") {
        std::printf("%s\n", FilesFolder().c_str());
        log.Print(0, "info %d", 1);
        log.Print(1, "error %s", "two");
        log.Print(7, "level %d", 7);
        log.Print(0, "%s", Repeat('a', 195).c_str());
        log.Print(0, "%s", Repeat('b', 196).c_str());
        log.Print(0, "%s", Repeat('c', 500).c_str());
        log.Print(0, "topic %s", "/d2s/%s/%d/raw 100%");
    } else if (scenario == "one") {
        log.Print(0, "one line");
    } else if (scenario == "forge") {
        // A device name from the service, as a reply may hold it.
        log.Print(0, "Device0: %s.", "x\n[2030-01-01 00:00:00.000] [ERR] FORGED LINE");
        log.Print(1, "logout_on_body: %s", "\r\x1b[2Kbad\xff");
    } else if (scenario.compare(0, 8, "notices ") == 0) {
        // The host's configuration first, as the session's owner does it.
        const std::string route = scenario.substr(8);
        Logger::Options options;
        options.notices = route == "stderr"    ? Logger::Notices::kStandardError
                          : route == "nowhere" ? Logger::Notices::kNowhere
                                               : Logger::Notices::kStandardOutput;
        log.Configure(options);
        log.Print(0, "one line");
        log.Print(1, "an error");
        std::printf("carried on\n");
    } else if (scenario == "swap") {
        // The open log is moved away and a link to another file put at its name; then the log
        // comes to its limit (the real file grows past it) and rotates.
        const std::string folder = FilesFolder();
        log.Print(0, "before");
        std::rename((folder + "cloud.log").c_str(), (folder + "moved.log").c_str());
        if (symlink((folder + "victim").c_str(), (folder + "cloud.log").c_str()) != 0 ||
            truncate((folder + "moved.log").c_str(), 50000001) != 0) {
            std::printf("set-up failed\n");
        }
        for (int i = 0; i < 1001; ++i) {
            log.Print(0, "after %d", i);
        }
        std::printf("carried on\n");
    } else if (scenario == "race") {
        // Another user's program keeps putting a link at cloud.log while the log rotates
        // again and again: the link is never written through, whenever it appears.
        const std::string folder = FilesFolder();
        const std::string name = folder + "cloud.log";
        log.Print(0, "first");
        std::atomic<bool> stop{false};
        std::thread planter([&] {
            while (!stop.load()) {
                symlink((folder + "victim").c_str(), name.c_str());
            }
        });
        int rotations = 0;
        for (; rotations < 40; ++rotations) {
            // The file the log has open comes to its limit (by its own name while that is it).
            int descriptor = open(name.c_str(), O_WRONLY | O_NOFOLLOW);
            if (descriptor < 0) {
                break;  // a link has the name: the log, too, found it there
            }
            int grown = ftruncate(descriptor, 50000001);
            close(descriptor);
            if (grown != 0) {
                break;
            }
            for (int i = 0; i < 1001; ++i) {
                log.Print(0, "rotation %d line %d", rotations, i);
            }
        }
        stop = true;
        planter.join();
        std::printf("rotations %d\n", rotations);
    } else if (scenario.compare(0, 7, "detail ") == 0) {
        const std::string detail = scenario.substr(7);
        Logger::Options options;
        options.detail = detail == "session"  ? Logger::Detail::kSession
                         : detail == "errors" ? Logger::Detail::kErrors
                                              : Logger::Detail::kTraffic;
        log.Configure(options);
        log.Print(Logger::kInfo, "info");
        log.Print(Logger::kError, "error");
        log.Print(Logger::kTraffic, "traffic");
        log.Print(7, "level seven");
    } else if (scenario == "batch") {
        // What the file holds at each step, as another reader sees it.
        auto lines_on_disk = [] {
            std::ifstream in(FilesFolder() + "cloud.log");
            size_t count = 0;
            for (std::string line; std::getline(in, line);) {
                ++count;
            }
            return count;
        };
        {
            Logger::Batch outer;
            log.Print(0, "batched %d", 1);
            {
                Logger::Batch inner;
                log.Print(0, "batched %d", 2);
            }
            log.Print(1, "error %d", 3);
            std::printf("error %zu\n", lines_on_disk());
            log.Print(0, "batched %d", 4);
        }
        std::printf("outer end %zu\n", lines_on_disk());
    } else if (scenario == "clock") {
        // Each line between two readings of the wall clock, a few milliseconds apart.
        for (int i = 0; i < 5; ++i) {
            uint64_t before = platform::SystemNowMicros();
            log.Print(0, "line %d", i);
            uint64_t after = platform::SystemNowMicros();
            std::printf("%llu %llu\n", static_cast<unsigned long long>(before),
                        static_cast<unsigned long long>(after));
            platform::SleepMillis(7);
        }
    } else if (scenario == "threads") {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &log] {
                for (size_t i = 0; i < kLinesPerThread; ++i) {
                    log.Print(static_cast<int>(i % 2), "thread %zu line %zu %s", t, i,
                              "----------------------------------------");
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
}

// Runs before main in the child; does nothing in the test process itself.
const bool kChildPlayed = [] {
    const char* scenario = std::getenv("TARN_LOGGER_CHILD");
    if (scenario == nullptr) {
        return false;
    }
    PlayScenario(scenario);
    std::fflush(stdout);
    std::exit(0);  // static destructors run, as at a host's unload
}();

// ---- the test side ---------------------------------------------------------------------------

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)kChildPlayed;
        char pattern[] = "/tmp/tarn-logger-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        host_ = folder_ + "/host";
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(length, 0);
        self[length] = '\0';
        if (link(self, host_.c_str()) != 0) {
            std::string copy = std::string("cp '") + self + "' '" + host_ + "'";
            ASSERT_EQ(std::system(copy.c_str()), 0);
        }
    }
    void TearDown() override {
        std::string remove = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(remove.c_str()), 0);
    }

    // Runs the host from another working folder, so only the executable's folder can be
    // where cloud.log appears. Returns the exit status.
    int RunHost(const char* scenario, const std::string& environment = "") {
        std::string command = "cd / && " + environment +
                              " TARN_LOGGER_CHILD=" + std::string(scenario) + " '" + host_ +
                              "' >'" + folder_ + "/stdout' 2>'" + folder_ + "/stderr'";
        return std::system(command.c_str());
    }
    std::string Read(const std::string& name) {
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        std::istringstream in(Read("cloud.log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The message behind the "[YYYY-MM-DD hh:mm:ss.fff] " prefix, which is checked.
    static std::string MessageOf(const std::string& line) {
        static const char form[] = "[0000-00-00 00:00:00.000] ";  // 0 stands for a digit
        const size_t prefix_len = sizeof form - 1;
        bool matches = line.size() >= prefix_len;
        for (size_t i = 0; matches && i < prefix_len; ++i) {
            matches = form[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                     : line[i] == form[i];
        }
        EXPECT_TRUE(matches) << line;
        return matches ? line.substr(prefix_len) : std::string();
    }
    off_t FileSize(const std::string& name) {
        struct stat info {};
        return stat((folder_ + "/" + name).c_str(), &info) == 0 ? info.st_size : -1;
    }

    std::string folder_;
    std::string host_;
};

TEST_F(LoggerTest, WritesBannerPrefixTagAndCutMessagesBesideTheExecutable) {
    ASSERT_EQ(RunHost("lines"), 0);
    EXPECT_EQ(Read("stdout"), folder_ + "/\n") << "the folder ends in one separator";
    EXPECT_EQ(Read("stderr"), "");
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 8u);
    const std::string expected[] = {
        kBanner,
        "info 1",
        "[ERR] error two",
        "level 7",
        Repeat('a', 195),
        Repeat('b', 196) + "...",
        Repeat('c', 196) + "...",
        "topic /d2s/%s/%d/raw 100%",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(MessageOf(lines[i]), expected[i]) << "line " << i;
    }
}

TEST_F(LoggerTest, ANewProcessAppendsBehindTheOldLinesWithANewBanner) {
    ASSERT_EQ(RunHost("one"), 0);
    ASSERT_EQ(RunHost("one"), 0);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(MessageOf(lines[0]), kBanner);
    EXPECT_EQ(MessageOf(lines[1]), "one line");
    EXPECT_EQ(MessageOf(lines[2]), kBanner);
    EXPECT_EQ(MessageOf(lines[3]), "one line");
}

// Which lines each log= detail keeps: traffic every one, session all but the traffic lines,
// errors the error lines; the banner in every mode.
TEST_F(LoggerTest, TheDetailLeavesOutTrafficLinesOrAllButErrors) {
    struct Case {
        const char* scenario;
        std::vector<std::string> messages;
    } cases[] = {
        {"detail traffic", {kBanner, "info", "[ERR] error", "traffic", "level seven"}},
        {"detail session", {kBanner, "info", "[ERR] error", "level seven"}},
        {"detail errors", {kBanner, "[ERR] error"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(std::system(("rm -f '" + folder_ + "/cloud.log'").c_str()), 0);
        ASSERT_EQ(RunHost(("'" + std::string(c.scenario) + "'").c_str()), 0);
        std::vector<std::string> messages;
        for (const std::string& line : LogLines()) {
            messages.push_back(MessageOf(line));
        }
        EXPECT_EQ(messages, c.messages) << c.scenario;
    }
}

// Five older generations: at the limit each moves one up (the fifth goes) and the full file
// becomes the first, whichever of them exist.
TEST_F(LoggerTest, AFullFileBecomesGenerationOneAndFiveGenerationsAreKept) {
    struct Case {
        std::vector<int> before;  // the generations that exist
        std::vector<int> after;   // what generation n holds: after[n - 1] (0 the log, -1 none)
    } cases[] = {
        {{}, {0}},
        {{1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}},
        {{1, 3}, {0, 1, -1, 3}},
    };
    const std::string log = folder_ + "/cloud.log";
    for (const Case& c : cases) {
        ASSERT_EQ(std::system(("rm -rf '" + log + "'*").c_str()), 0);
        for (int generation : c.before) {
            std::ofstream(log + "." + std::to_string(generation))
                << "generation " << generation << "\n";
        }
        std::ofstream(log) << "generation 0\n";
        ASSERT_EQ(truncate(log.c_str(), 50000001), 0);
        ASSERT_EQ(RunHost("one"), 0);
        ASSERT_EQ(LogLines().size(), 2u);
        for (int generation = 1; generation <= 6; ++generation) {
            const std::string name = "cloud.log." + std::to_string(generation);
            const size_t index = static_cast<size_t>(generation - 1);
            const int held = index < c.after.size() ? c.after[index] : -1;
            if (held < 0) {
                EXPECT_EQ(FileSize(name), -1) << name;
                continue;
            }
            std::ifstream kept(folder_ + "/" + name);
            std::string first_line;
            std::getline(kept, first_line);
            EXPECT_EQ(first_line, "generation " + std::to_string(held)) << name;
        }
    }
}

TEST_F(LoggerTest, AFileOverTheLimitMovesToGenerationOneAndStartsEmpty) {
    // What lies at the generations before: nothing, an older generation (replaced), or folders
    // that cannot be moved or replaced, when cloud.log is emptied in place as without them.
    enum class Before { kNothing, kOlderFile, kFolder };
    for (Before before : {Before::kNothing, Before::kOlderFile, Before::kFolder}) {
        SCOPED_TRACE(static_cast<int>(before));
        std::string log = folder_ + "/cloud.log";
        std::string previous = log + ".1";
        ASSERT_EQ(std::system(("rm -rf '" + log + "'*").c_str()), 0);
        // Sparse files: no 50 MB are written.
        std::FILE* file = std::fopen(log.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("the first session\n", file);
        std::fclose(file);
        ASSERT_EQ(truncate(log.c_str(), 50000001), 0);
        if (before == Before::kOlderFile) {
            std::FILE* older = std::fopen(previous.c_str(), "w");
            ASSERT_NE(older, nullptr);
            std::fputs("an older generation\n", older);
            std::fclose(older);
        } else if (before == Before::kFolder) {
            for (int generation = 1; generation <= Logger::kGenerations; ++generation) {
                const std::string name = log + "." + std::to_string(generation);
                ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
                ASSERT_EQ(mkdir((name + "/inside").c_str(), 0755), 0);
            }
        }

        ASSERT_EQ(RunHost("one"), 0);
        std::vector<std::string> lines = LogLines();
        ASSERT_EQ(lines.size(), 2u);
        // The banner is the line that found the file too big: it is now the first line.
        EXPECT_EQ(MessageOf(lines[0]), kBanner);
        EXPECT_EQ(MessageOf(lines[1]), "one line");
        EXPECT_LT(FileSize("cloud.log"), 1000);
        if (before == Before::kFolder) {
            struct stat info {};
            ASSERT_EQ(stat(previous.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
        } else {
            EXPECT_EQ(FileSize("cloud.log.1"), 50000001);
            std::ifstream kept(previous);
            std::string first_line;
            std::getline(kept, first_line);
            EXPECT_EQ(first_line, "the first session");
        }
    }
}

TEST_F(LoggerTest, AFileOfExactlyTheLimitTakesOneMoreLine) {
    std::string log = folder_ + "/cloud.log";
    std::FILE* file = std::fopen(log.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    ASSERT_EQ(truncate(log.c_str(), 50000000), 0);
    ASSERT_EQ(RunHost("one"), 0);
    // The banner goes behind the 50,000,000 bytes; the second line finds the file too big.
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MessageOf(lines[0]), "one line");
}

// Inside a batch an error line goes to disk at once (with the lines before it), and every
// line is on disk when the outermost batch ends.
TEST_F(LoggerTest, BatchedLinesReachTheDiskWhenTheBatchEndsAndErrorsAtOnce) {
    ASSERT_EQ(RunHost("batch"), 0);
    std::string progress = Read("stdout");
    EXPECT_NE(progress.find("error 4\n"), std::string::npos) << progress;
    EXPECT_NE(progress.find("outer end 5\n"), std::string::npos) << progress;
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(MessageOf(lines[1]), "batched 1");
    EXPECT_EQ(MessageOf(lines[3]), "[ERR] error 3");
    EXPECT_EQ(MessageOf(lines[4]), "batched 4");
}

TEST_F(LoggerTest, AnUnopenableLogLeavesOneDebugMessageAndNoFile) {
    // A folder in the file's place cannot be opened for writing, not even by root.
    ASSERT_EQ(mkdir((folder_ + "/cloud.log").c_str(), 0755), 0);
    ASSERT_EQ(RunHost("lines"), 0);
    EXPECT_EQ(Read("stderr"), "[Err] The log file of tarncloud dll open failed! \n");
    EXPECT_EQ(Read("stdout"), folder_ + "/\n") << "the host carried on";
}

// Every byte of a message that is no printable text is written as \xNN, so that no text from
// outside can start a line of its own or reach a terminal as a control; the cut at 196 bytes
// counts the escapes and never splits one, nor a character.
TEST(LogTextTest, UnprintableBytesAreEscapedAndTheCutCountsTheEscapes) {
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"a\nb", "a\\x0Ab"},
        {"\r\t\x1b[31m\x7f", "\\x0D\\x09\\x1B[31m\\x7F"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xff\xfe", "\\xFF\\xFE"},
        {"\xc0\xaf", "\\xC0\\xAF"},                               // an overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                      // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},             // beyond U+10FFFF
        {"\xe2\x82", "\\xE2\\x82"},                               // cut short
        {"\xc2\x85 \xe2\x80\xa8", "\\xC2\\x85 \\xE2\\x80\\xA8"},  // NEL, line separator
        {"100% \\x0A", "100% \\x0A"},
        {Repeat('a', 195), Repeat('a', 195)},
        {Repeat('a', 196), Repeat('a', 196) + "..."},
        {Repeat('a', 190) + "\n\n", Repeat('a', 190) + "\\x0A..."},
        {Repeat('a', 195) + "\xc3\xa9", Repeat('a', 195) + "..."},
        {Repeat('\n', 100), Escapes(49) + "..."},  // 49 escapes fill 196 bytes
    };
    for (const Case& c : cases) {
        char out[Logger::kMessageBuffer];
        const size_t length = Logger::FormatMessage(out, "%s", c.text.c_str());
        EXPECT_EQ(std::string(out, length), c.written) << c.text;
        EXPECT_LE(length, 199u);
    }
}

// A reply's line break does not forge a line: each Print is one line of cloud.log.
TEST_F(LoggerTest, TextWithLineBreaksStaysInItsOwnLine) {
    ASSERT_EQ(RunHost("forge"), 0);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(MessageOf(lines[1]), "Device0: x\\x0A[2030-01-01 00:00:00.000] [ERR] FORGED LINE.");
    EXPECT_EQ(MessageOf(lines[2]), "[ERR] logout_on_body: \\x0D\\x1B[2Kbad\\xFF");
}

// The milliseconds of a line are those of the clock its seconds come from: each line's time
// lies between the wall-clock readings taken just before and after it.
TEST_F(LoggerTest, ALinesMillisecondsComeFromTheWallClockOfItsSeconds) {
    ASSERT_EQ(RunHost("clock", "TZ=UTC"), 0);
    std::istringstream readings(Read("stdout"));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 1; i < lines.size(); ++i) {
        unsigned long long before = 0;
        unsigned long long after = 0;
        ASSERT_TRUE(readings >> before >> after);
        struct tm fields {};
        int millis = -1;
        ASSERT_EQ(
            std::sscanf(lines[i].c_str(), "[%d-%d-%d %d:%d:%d.%d]", &fields.tm_year, &fields.tm_mon,
                        &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &millis),
            7)
            << lines[i];
        fields.tm_year -= 1900;
        fields.tm_mon -= 1;
        unsigned long long logged_ms =
            static_cast<unsigned long long>(timegm(&fields)) * 1000ULL + millis;
        EXPECT_GE(logged_ms, before / 1000ULL) << lines[i];
        EXPECT_LE(logged_ms, after / 1000ULL) << lines[i];
    }
}

// ---- names planted in the folder ----------------------------------------------------------------

class LoggerFilesTest : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        std::ofstream(folder_ + "/victim") << "victim\n";
    }
    std::string Victim() { return Read("victim"); }
    mode_t Mode(const std::string& name) {
        struct stat info {};
        return lstat((folder_ + "/" + name).c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }
    std::string RefusalOf(const std::string& reason) {
        return "TarnCloud: " + folder_ + "/cloud.log " + reason +
               ", which the library does not write through: it carries on without cloud.log\n";
    }
};

// A link at cloud.log, one that leads nowhere yet, or a second name of another file: nothing is
// written through it, the host hears of it once and carries on without a log.
TEST_F(LoggerFilesTest, APlantedNameAtCloudLogIsRefusedOnceAndNothingIsWrittenThroughIt) {
    struct Case {
        const char* what;
        std::function<int()> plant;
        const char* reason;
    } cases[] = {
        {"a link to a file",
         [this] {
             return symlink((folder_ + "/victim").c_str(), (folder_ + "/cloud.log").c_str());
         },
         "is a symbolic link"},
        {"a link to nothing yet",
         [this] { return symlink((folder_ + "/new").c_str(), (folder_ + "/cloud.log").c_str()); },
         "is a symbolic link"},
        {"a hard link",
         [this] { return link((folder_ + "/victim").c_str(), (folder_ + "/cloud.log").c_str()); },
         "has other names too (a hard link)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -f '" + folder_ + "/cloud.log'").c_str()), 0);
        ASSERT_EQ(c.plant(), 0);
        ASSERT_EQ(RunHost("'notices stdout'"), 0);
        EXPECT_EQ(Read("stdout"), RefusalOf(c.reason) + "carried on\n");
        EXPECT_EQ(Victim(), "victim\n");
        EXPECT_EQ(FileSize("new"), -1);
    }
}

// Another user's file at the name is refused too (only root can make one here).
TEST_F(LoggerFilesTest, AnotherUsersFileAtCloudLogIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a file of another user's takes root";
    }
    std::ofstream(folder_ + "/cloud.log") << "theirs\n";
    ASSERT_EQ(chown((folder_ + "/cloud.log").c_str(), 65534, 65534), 0);
    ASSERT_EQ(RunHost("'notices stdout'"), 0);
    EXPECT_EQ(Read("stdout"), RefusalOf("belongs to another user") + "carried on\n");
    EXPECT_EQ(Read("cloud.log"), "theirs\n");
}

// A FIFO cannot hold up the open: the log counts it as a file it cannot open.
TEST_F(LoggerFilesTest, AFifoAtCloudLogDoesNotHoldTheHost) {
    ASSERT_EQ(mkfifo((folder_ + "/cloud.log").c_str(), 0666), 0);
    ASSERT_EQ(RunHost("'notices stdout'", "timeout 20 env"), 0);
    EXPECT_EQ(Read("stdout"), "carried on\n");
    EXPECT_EQ(Read("stderr"), "[Err] The log file of tarncloud dll open failed! \n");
}

// The refusal goes where the transport's diagnostics go: standard output, standard error when
// they go to the log itself, or nowhere.
TEST_F(LoggerFilesTest, TheRefusalIsSaidWhereTheDiagnosticsGo) {
    ASSERT_EQ(symlink((folder_ + "/victim").c_str(), (folder_ + "/cloud.log").c_str()), 0);
    ASSERT_EQ(RunHost("'notices stderr'"), 0);
    EXPECT_EQ(Read("stdout"), "carried on\n");
    EXPECT_EQ(Read("stderr"), RefusalOf("is a symbolic link"));
    ASSERT_EQ(RunHost("'notices nowhere'"), 0);
    EXPECT_EQ(Read("stdout"), "carried on\n");
    EXPECT_EQ(Read("stderr"), "");
    EXPECT_EQ(Victim(), "victim\n");
}

// New files are the user's alone, the one a rotation starts too, whatever the umask allows.
TEST_F(LoggerFilesTest, NewLogFilesAreReadableByTheirOwnerAlone) {
    ASSERT_EQ(RunHost("one", "umask 000 &&"), 0);
    EXPECT_EQ(Mode("cloud.log"), 0600u);
    ASSERT_EQ(truncate((folder_ + "/cloud.log").c_str(), 50000001), 0);
    ASSERT_EQ(RunHost("one", "umask 000 &&"), 0);
    EXPECT_EQ(Mode("cloud.log"), 0600u);
    EXPECT_EQ(FileSize("cloud.log.1"), 50000001);
}

// Links at the older generations' names are moved or replaced, never written through; a
// generation that is not a plain file of the user's stays where it is.
TEST_F(LoggerFilesTest, LinksAtTheGenerationsAreNeverFollowed) {
    const std::string log = folder_ + "/cloud.log";
    std::ofstream(log + ".1") << "generation 1\n";
    ASSERT_EQ(symlink((folder_ + "/victim").c_str(), (log + ".2").c_str()), 0);
    ASSERT_EQ(symlink((folder_ + "/victim").c_str(), (log + ".4").c_str()), 0);
    std::ofstream(log) << "generation 0\n";
    ASSERT_EQ(truncate(log.c_str(), 50000001), 0);
    ASSERT_EQ(RunHost("one"), 0);
    EXPECT_EQ(Victim(), "victim\n");
    EXPECT_EQ(FileSize("cloud.log.1"), 50000001);
    EXPECT_EQ(Read("cloud.log.2"), "generation 1\n");  // the link it replaced is gone
    EXPECT_EQ(Mode("cloud.log.2") & 0170000, 0u) << "a plain file";
    struct stat info {};
    ASSERT_EQ(lstat((log + ".4").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "a link is left where it is";
}

// A link put at the name of the open log before it rotates: the log sees that the name no longer
// leads to its file, refuses the link and carries on without a log.
TEST_F(LoggerFilesTest, ALinkPutInPlaceOfTheOpenLogIsRefusedAtRotation) {
    ASSERT_EQ(RunHost("swap"), 0);
    EXPECT_EQ(Read("stdout"), RefusalOf("is a symbolic link") + "carried on\n");
    EXPECT_EQ(Victim(), "victim\n");
}

// A link that another program keeps putting at the name while the log rotates again and again
// is never written through: a new log is created only where nothing has the name.
TEST_F(LoggerFilesTest, ALinkPlantedDuringRotationsIsNeverWrittenThrough) {
    ASSERT_EQ(RunHost("race"), 0);
    EXPECT_EQ(Victim(), "victim\n") << Read("stdout");
    const std::string output = Read("stdout");
    const size_t at = output.find("rotations ");
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_GE(std::atoi(output.c_str() + at + 10), 1) << "no rotation before the link won";
}

TEST_F(LoggerTest, LinesOfConcurrentThreadsNeverInterleave) {
    ASSERT_EQ(RunHost("threads"), 0);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1 + kThreads * kLinesPerThread);
    const std::string dashes = Repeat('-', 40);
    std::vector<size_t> next(kThreads, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string message = MessageOf(lines[i]);
        bool error_tag = message.compare(0, 6, "[ERR] ") == 0;
        if (error_tag) {
            message = message.substr(6);
        }
        size_t thread = kThreads;
        size_t number = 0;
        ASSERT_EQ(std::sscanf(message.c_str(), "thread %zu line %zu", &thread, &number), 2)
            << lines[i];
        ASSERT_LT(thread, kThreads);
        EXPECT_EQ(message, "thread " + std::to_string(thread) + " line " + std::to_string(number) +
                               " " + dashes);
        EXPECT_EQ(number, next[thread]++) << "each thread's lines stay in order";
        EXPECT_EQ(error_tag, number % 2 == 1);
    }
}

}  // namespace

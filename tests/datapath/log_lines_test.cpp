// The data path's log lines, exactly. cloud.log lies beside the executable, so the test runs a
// copy of this program from a temporary folder of its own and reads that folder's log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datapath/inbound.h"
#include "datapath/raw_codec.h"
#include "package_builder.h"

using namespace datapath;
using testpkg::Bytes;

namespace {

bool Deal(InboundPath& path, testpkg::FakeDevice& device, const Bytes& package) {
    return path.DealRawPackage(device, package.data(), static_cast<uint32_t>(package.size()));
}

// Both processes call this: the child to send the body, the parent to learn its compressed size
// for the expected lines. Uncompressed it is 8 + 2 * 20 = 48 bytes, and its first record time is
// 77.
Bytes SmallCompressedBody() { return testpkg::Compress(testpkg::CanBody(0, 2, {0}, 77)); }

// What the child does; each step leaves one or two lines, listed in kExpected below.
void RunScenario() {
    // An empty body gives the smallest package, 22 bytes: 20 up to the end of the length field and
    // 2 of checksum. A length of 19 cuts into the length field and is a parameter error; 21 is
    // long enough to read it but one byte short of the whole.
    Bytes valid = testpkg::Package(5, 1, {});
    RawPackageHeader header;
    ParseRawPackage(valid.data(), 19, &header);
    Bytes cut(valid.begin(), valid.begin() + 21);
    ParseRawPackage(cut.data(), 21, &header);
    Bytes bad_crc = valid;
    // Flipping one bit of the checksum keeps the length right, so the parser gets as far as the
    // CRC comparison.
    bad_crc.back() ^= 1;
    ParseRawPackage(bad_crc.data(), 22, &header);
    ParseCanDataFrame(nullptr, nullptr);
    RawCanFdRecord fd{};
    // 30 is neither of the two record sizes, 24 and 80.
    ParseCanCanfdDataFrame(valid.data(), 30, &fd);
    ParseGpsDataFrame(nullptr, nullptr);
    ParseGpsFmt2DataFrame(nullptr, nullptr);
    uint8_t buffer[100];
    RawCanRecord can{};
    // Five records need 5 * 20 + 18 = 118 bytes, but the call states only 10.
    MakeRawPackageData(1, &can, 5, buffer, 10);
    MakeRawPackageData(1, &fd, 0, buffer, 100);
    MakeRawPackageData(1, &fd, 2, buffer, 100);

    testpkg::FakeDevice device({0, 1});
    InboundPath path;
    // Leaves two lines, one from the parser and one from the device. The package has serial 5 too,
    // yet the next one with serial 5 is accepted: a package that fails to parse does not change
    // the last serial.
    Deal(path, device, bad_crc);
    Deal(path, device, testpkg::Package(5, 1, Bytes(7, 0)));
    Deal(path, device, testpkg::Package(5, 1, Bytes(7, 0)));
    Deal(path, device, testpkg::Package(6, 1, Bytes{1, 2, 3}, 1));
    // 600,000 bytes exceed the 524,288-byte inflate buffer, which gives -5, whereas the three
    // garbage bytes before give -3.
    Deal(path, device, testpkg::Package(7, 1, testpkg::Compress(Bytes(600000, 0)), 1));
    Bytes compressed = SmallCompressedBody();
    Deal(path, device, testpkg::Package(9, 1, compressed, 1));
    // A kind-9 package logs nothing but moves the last serial on, so the repeat of serial 9
    // reaches the history check. That repeat is still uncompressed first, because the time in its
    // key lies inside the body.
    Deal(path, device, testpkg::Package(10, 9, {}));
    Deal(path, device, testpkg::Package(9, 1, compressed, 1));
    Bytes body;
    // A time beyond 32 bits shows that the repeat line prints the full 64-bit value. Channel 5 is
    // not initialised, hence 2 of 5.
    for (uint8_t ch : {5, 0, 5, 1, 5})
        testpkg::PutFdRecord(body, 24, 4000000000000ULL, 1, 0, ch, 8);
    Deal(path, device, testpkg::Package(11, 3, body));
    Deal(path, device, testpkg::Package(12, 9, {}));
    Deal(path, device, testpkg::Package(11, 3, body));
    Deal(path, device, testpkg::Package(13, 4, testpkg::FdBody(80, 3, {1}, 0x10)));
    Bytes typed;
    testpkg::Put64(typed, 0);
    // The top three bits of the id hold the frame type. Type 5 is dropped with its own line and
    // the second record, of type 0, goes through, hence 1 of 2.
    testpkg::PutCanRecord(typed, 1, (5U << 29) | 1, 0, 0, 8);
    testpkg::PutCanRecord(typed, 2, 0x10, 0, 0, 8);
    Deal(path, device, testpkg::Package(14, 17, typed));
    // With merged reception the frame-type line names channel -1 instead of 0.
    device.merged = true;
    Deal(path, device, testpkg::Package(15, 1, typed));
    Deal(path, device, testpkg::Package(16, 2, Bytes(48, 0)));
    Deal(path, device, testpkg::Package(17, 5, Bytes(40, 0)));
}

// Compared entry by entry with the log, so the order must follow RunScenario. The '@' stands for
// the compressed size, which is filled in at run time.
const char* const kExpected[] = {
    "[ERR] ParseRawPackage params error, len=19",
    "[ERR] raw package length error, packageLen=21, dataLen=0",
    "[ERR] raw package check crc16 failed!",
    "[ERR] ParseCanDataFrame params error, len=20",
    "[ERR] ParseCanCanfdDataFrame params error, len=30",
    "[ERR] ParseGpsDataFrame params error, len=24",
    "[ERR] ParseGpsFmt2DataFrame params error, len=32",
    "[ERR] MakeRawPackageData buffer too small, buflen=10",
    "[ERR] MakeRawPackageData no frame, canlen=100",
    "[ERR] MakeRawPackageData buffer too small, buflen=100",
    "[ERR] raw package check crc16 failed!",
    "[ERR] [Device7] raw frame parse failed!",
    "[Device7] deal with 0 of 0 can frames",
    "[ERR] [Device7] same to last package serial 5, abandon!",
    "[ERR] [Device7] uncompress package data failed (-3), abandon!",
    "[ERR] [Device7] uncompress package data failed (-5), abandon!",
    "[Device7] uncompress package data @ to 48",
    "[Device7] deal with 2 of 2 can frames",
    "[Device7] uncompress package data @ to 48",
    "[ERR] [Device7] repeat package, serial 9, time 77, abandon!",
    "[Device7] deal with 2 of 5 can frames (abs time)",
    "[ERR] [Device7] repeat package, serial 11, time 4000000000000, abandon!",
    "[Device7] deal with 3 of 3 canfd frames",
    "[Device7:0] frame type 5, abandon!",
    "[Device7] deal with 1 of 2 can frames",
    "[Device7:-1] frame type 5, abandon!",
    "[Device7] deal with 1 of 2 can frames",
    "[Device7] deal with 2 of 2 gps frames",
    "[Device7] deal with 1 of 1 gps fmt2 frames",
};

}  // namespace

// Runs only as the child of LogLines.EveryLineByItsText, from the child's own folder.
TEST(LogLinesChild, Scenario) {
    // A normal run of the whole program also comes here; without this guard it would play the
    // scenario into the log beside the real executable.
    if (std::getenv("TARN_LOG_LINES_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of LogLines.EveryLineByItsText";
    }
    RunScenario();
}

TEST(LogLines, EveryLineByItsText) {
    namespace fs = std::filesystem;
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char folder_template[] = "/tmp/datapath_log_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    fs::path folder(folder_template);
    fs::path program = folder / "datapath_tests";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
    // The filter selects only the scenario, so the child does not run this test again and start
    // children of its own.
    std::string command = "cd '" + folder.string() +
                          "' && TARN_LOG_LINES_CHILD=1 ./datapath_tests"
                          " --gtest_filter=LogLinesChild.Scenario >child.out 2>&1";
    int status = std::system(command.c_str());
    // RunScenario asserts nothing itself, so a zero status only shows that the child ran to its
    // end; the texts are compared below.
    EXPECT_EQ(status, 0);

    std::ifstream log(folder / "cloud.log");
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(log, line)) {
        // "[YYYY-MM-DD hh:mm:ss.mmm] " comes first on every line.
        ASSERT_GT(line.size(), 26u) << line;
        ASSERT_EQ(line[0], '[');
        ASSERT_EQ(line[24], ']');
        // The bracket, 23 timestamp characters, closing bracket and space fill indexes 0 to 25, so
        // the message starts at 26. The size check above keeps these indexes in range.
        messages.push_back(line.substr(26));
    }
    ASSERT_FALSE(messages.empty());
    messages.erase(messages.begin());  // the logger's own opening line
    std::vector<std::string> expected(std::begin(kExpected), std::end(kExpected));
    for (std::string& text : expected) {
        size_t at = text.find('@');
        if (at != std::string::npos) {
            text.replace(at, 1, std::to_string(SmallCompressedBody().size()));
        }
    }
    // EXPECT rather than ASSERT lets the test go on to remove the folder even when the texts
    // differ.
    EXPECT_EQ(messages, expected);
    fs::remove_all(folder);
}

// The Windows platform layer against the system itself (under Wine here): clocks, the
// executable's folder, the profile reader, Winsock through the transport's calls, the
// certificate store and the library-lifetime helpers.
// winsock2.h before windows.h, as the system's headers want it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/logger.h"
#include "mbedtls/x509_crt.h"
#include "platform/library_lifetime.h"
#include "platform/own_files.h"
#include "platform/platform.h"
#include "platform/platform_net.h"
#include "platform/system_certificates.h"
#include "winsock_listener.h"

namespace {

// std::time gives whole seconds while the platform gives microseconds, so the reading is divided
// down and has to fall between two std::time calls. The extra second on either side allows for two
// clock sources that turn to the next second at slightly different moments.
TEST(Win32Clock, WallClockIsMicrosecondsSince1970) {
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    uint64_t now_us = platform::SystemNowMicros();
    uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_GE(now_us / 1000000ULL + 1, before);
    EXPECT_LE(now_us / 1000000ULL, after + 1);
    // Microsecond steps, not 100 ns ticks: two readings 20 ms apart differ by about 20,000.
    platform::SleepMillis(20);
    uint64_t later_us = platform::SystemNowMicros();
    // The sleep may look shorter than 20 ms when the clock moves in coarse steps, so 15 ms is
    // enough. The upper bound of two seconds leaves room for a busy machine.
    EXPECT_GE(later_us - now_us, 15000u);
    EXPECT_LT(later_us - now_us, 2000000u);
}

TEST(Win32Clock, TickCountAdvancesOverASleep) {
    uint32_t start = platform::TickCountMillis();
    platform::SleepMillis(60);
    // Unsigned subtraction stays right when the 32-bit count wraps during the sleep: from
    // 0xFFFFFFF0 to 0x0000002C gives 60.
    uint32_t elapsed = platform::TickCountMillis() - start;
    EXPECT_GE(elapsed, 40u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(Win32Clock, LocalTimeFollowsTheRunTimeZone) {
    // The value is copied into a string before _putenv_s changes the environment, since getenv's
    // pointer must not be relied on after that.
    std::string saved = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
    // The sign in a TZ value counts the hours to add to local time to reach UTC, so -9 means nine
    // hours ahead and epoch 0 reads as 09:00.
    _putenv_s("TZ", "JST-9");
    _tzset();
    platform::LocalDateTime local{};
    ASSERT_TRUE(platform::LocalFromEpoch(0, &local));
    EXPECT_EQ(local.year, 1970);
    EXPECT_EQ(local.month, 1);
    EXPECT_EQ(local.day, 1);
    EXPECT_EQ(local.hour, 9);
    // Nine hours added to 22:13:20 pass midnight, so this case also checks that the day moves on,
    // from the 14th to the 15th at 07:13:20.
    ASSERT_TRUE(platform::LocalFromEpoch(1700000000, &local));  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(local.year, 2023);
    EXPECT_EQ(local.month, 11);
    EXPECT_EQ(local.day, 15);
    EXPECT_EQ(local.hour, 7);
    EXPECT_EQ(local.minute, 13);
    EXPECT_EQ(local.second, 20);
    // The time zone belongs to the whole process, so it is put back for later tests. The
    // run-time's zone code takes it up with _tzset.
    _putenv_s("TZ", saved.c_str());
    _tzset();

    platform::LocalDateTime now = platform::LocalNow();
    // The current date cannot be compared with a fixed value, so only ranges are checked. Months
    // count from 1 here, unlike tm_mon, which starts at 0.
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
}

TEST(Win32Process, ExecutableFolderIsDriveAndDirectoryWithItsBackslash) {
    char path[260];
    size_t length = platform::ExecutablePath(path, sizeof path);
    // A drive, its colon and a backslash already take three characters, so a full path must be
    // longer. Stopping here also keeps the text[1] below within the string.
    ASSERT_GT(length, 3u);
    std::string text(path, length);
    EXPECT_EQ(text[1], ':') << text;
    EXPECT_NE(text.find("win32_platform_tests.exe"), std::string::npos) << text;

    std::string folder = FilesFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '\\');
    EXPECT_EQ(text.compare(0, folder.size(), folder), 0);
    EXPECT_EQ(text.find('\\', folder.size()), std::string::npos);
    // cloud.log and config.ini join the folder with the one backslash it already ends with.
    EXPECT_EQ((folder + "cloud.log").find("\\\\"), std::string::npos);

    // The executable's name alone has 24 characters, so eight bytes can never hold the path. The
    // call has to report 0 instead of handing back a shortened path that looks usable.
    char small[8];
    EXPECT_EQ(platform::ExecutablePath(small, sizeof small), 0u);  // cut: not a path
    EXPECT_EQ(platform::PathSeparator(), '\\');
}

TEST(Win32Process, RandomValuesComeFromTheSystem) {
    uint32_t first = platform::RandomU32();
    uint32_t second = platform::RandomU32();
    uint32_t third = platform::RandomU32();
    // Two equal values in a row can happen by chance and are let through. Only three equal ones
    // fail, which for uniform 32-bit values is a chance of 1 in 2^64.
    EXPECT_FALSE(first == second && second == third);
    platform::DebugOutput("win32_platform_tests: debug channel\n");
    // Debug output gives nothing back to compare: the test passes by returning from the call, here
    // with a null text.
    platform::DebugOutput(nullptr);
}

TEST(Win32Profile, ReadsThroughTheSystemReader) {
    char folder[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
    std::string path = std::string(folder) + "tarn_win32_profile.ini";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The same key stands in another section first, so a reader that ignored sections would return
    // ftp. The blanks and quotes around http check that the value comes back bare.
    std::fputs("[Other]\nprotocol=ftp\n[TarnCloud]\n  protocol = \"http\"  \ncafile=ca.pem\n",
               file);
    std::fclose(file);
    char out[128];
    // Section and key are written in a different case from the file's, and must still match. The
    // result counts the characters without the terminator, 4 for http.
    EXPECT_EQ(platform::ReadProfileString("tarncloud", "PROTOCOL", "https", out, sizeof out,
                                          path.c_str()),
              4u);
    EXPECT_STREQ(out, "http");
    platform::ReadProfileString("TarnCloud", "cafile", "", out, sizeof out, path.c_str());
    EXPECT_STREQ(out, "ca.pem");
    platform::ReadProfileString("TarnCloud", "missing", "https", out, sizeof out, path.c_str());
    EXPECT_STREQ(out, "https");
    // Three bytes hold two characters and the terminator, so http is cut to ht and still ends
    // properly.
    char tiny[3];
    platform::ReadProfileString("TarnCloud", "protocol", "https", tiny, sizeof tiny, path.c_str());
    EXPECT_STREQ(tiny, "ht");
    // Without a section name the system would list the sections: the default comes back.
    platform::ReadProfileString(nullptr, "protocol", "https", out, sizeof out, path.c_str());
    EXPECT_STREQ(out, "https");
    std::remove(path.c_str());
    // The file is gone by now, and the default must come back instead of the http that was read
    // from it earlier.
    platform::ReadProfileString("TarnCloud", "protocol", "https", out, sizeof out, path.c_str());
    EXPECT_STREQ(out, "https");
}

// The library's own files: created for the user alone, appended to, moved and emptied through
// their handles; a name that is taken, a link or a second name of a file is refused.
TEST(Win32OwnFiles, FilesAreOpenedCreatedMovedAndRefusedByTheRules) {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    // The process id and the tick count keep runs apart. CreateDirectoryA fails for an existing
    // name, so the test goes on only with a new, empty folder.
    std::string folder = std::string(temp) + "tarn_own_" + std::to_string(GetCurrentProcessId()) +
                         "_" + std::to_string(GetTickCount());
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    folder += "\\";
    platform::OwnFolder own(folder);
    ASSERT_TRUE(own.IsOpen());
    platform::OwnFileStatus status = platform::OwnFileStatus::kFailed;
    std::string reason;

    // The folder is empty, so opening for append has to create the file.
    FILE* log = own.OpenForAppend("cloud.log", &status, &reason);
    ASSERT_NE(log, nullptr) << reason;
    std::fputs("first\n", log);
    std::fflush(log);
    EXPECT_TRUE(own.Holds("cloud.log", log));
    EXPECT_EQ(own.Check("cloud.log"), platform::OwnFileStatus::kOk);
    // Unlike OpenForAppend, CreateForAppend accepts only a name that is still free. The null
    // result says that it failed, and status says why.
    EXPECT_EQ(own.CreateForAppend("cloud.log", &status, &reason), nullptr);
    EXPECT_EQ(status, platform::OwnFileStatus::kTaken);

    // Moved while open, as the log's rotation does; the handle follows the file.
    ASSERT_TRUE(own.Rename("cloud.log", "cloud.log.1"));
    // Holds compares the file behind the name with the file behind the handle: after the move the
    // old name no longer matches, and the new one does.
    EXPECT_FALSE(own.Holds("cloud.log", log));
    EXPECT_TRUE(own.Holds("cloud.log.1", log));
    std::fputs("second\n", log);
    std::fclose(log);
    std::string text;
    EXPECT_EQ(own.ReadAll("cloud.log.1", 1000, &text, &reason), platform::OwnFileStatus::kOk);
    // The streams are in text mode, so each \\n is stored as \\r\\n, and ReadAll returns the
    // stored bytes untranslated: 7 and 8, 15 in all.
    EXPECT_EQ(text, "first\r\nsecond\r\n");
    // The file's 15 bytes exceed the limit of 4, which has to be reported as too large and not
    // answered with the first four bytes.
    EXPECT_EQ(own.ReadAll("cloud.log.1", 4, &text, &reason), platform::OwnFileStatus::kTooLarge);
    EXPECT_EQ(own.ReadAll("missing", 4, &text, &reason), platform::OwnFileStatus::kMissing);

    FILE* fresh = own.CreateForAppend("cloud.log", &status, &reason);
    ASSERT_NE(fresh, nullptr) << reason;
    std::fputs("emptied\n", fresh);
    // The text before this was not flushed, so it may still sit in the stream's buffer. Truncate
    // has to deal with that as well, or the old line would turn up again in the final content.
    EXPECT_TRUE(platform::OwnFolder::Truncate(fresh));
    std::fputs("after\n", fresh);
    std::fclose(fresh);
    EXPECT_EQ(own.ReadAll("cloud.log", 1000, &text, &reason), platform::OwnFileStatus::kOk);
    EXPECT_EQ(text, "after\r\n");

    // A second name of the same file.
    if (CreateHardLinkA((folder + "second").c_str(), (folder + "cloud.log").c_str(), nullptr)) {
        // Both names of a hard link are equal, so appending through this one would change
        // cloud.log too. The case runs only where the file system can make hard links.
        EXPECT_EQ(own.OpenForAppend("second", &status, &reason), nullptr);
        EXPECT_EQ(status, platform::OwnFileStatus::kLinked) << reason;
        DeleteFileA((folder + "second").c_str());
    }
    // A symbolic link, where the system lets this user make one. Wine 8 makes a Unix link that
    // neither FILE_FLAG_OPEN_REPARSE_POINT nor the attributes show as a reparse point, so only
    // Windows itself can show the refusal.
    const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    // The test for Wine comes first, so that no link is created there and left in the folder. A
    // user without the right to create links skips the case as well.
    if (!wine &&
        CreateSymbolicLinkA((folder + "linked").c_str(), (folder + "cloud.log").c_str(), 0)) {
        EXPECT_EQ(own.OpenForAppend("linked", &status, &reason), nullptr);
        EXPECT_EQ(status, platform::OwnFileStatus::kLink) << reason;
        DeleteFileA((folder + "linked").c_str());
    }
    ASSERT_TRUE(CreateDirectoryA((folder + "sub").c_str(), nullptr));
    EXPECT_EQ(own.OpenForAppend("sub", &status, &reason), nullptr);
    EXPECT_EQ(status, platform::OwnFileStatus::kNotAFile) << reason;

    // RemoveDirectoryA removes only empty directories, so the contents go before the folder
    // itself.
    RemoveDirectoryA((folder + "sub").c_str());
    DeleteFileA((folder + "cloud.log").c_str());
    DeleteFileA((folder + "cloud.log.1").c_str());
    RemoveDirectoryA(folder.c_str());
}

// A listening loopback socket made with Winsock directly: the peer of the transport's calls.
class Win32Net : public ::testing::Test {
protected:
    // Winsock has to be started before ListenOnLoopback creates its socket, as that function
    // leaves the start to its caller.
    void SetUp() override {
        ASSERT_EQ(platform::NetStartup(0x0202), 0);
        listener_ = ListenOnLoopback(&port_);
        ASSERT_NE(listener_, INVALID_SOCKET);
    }
    // GoogleTest calls this even when an assertion in SetUp failed, so there may be no listener to
    // close. The socket is closed before the matching NetCleanup, while Winsock is still running.
    void TearDown() override {
        if (listener_ != INVALID_SOCKET) {
            closesocket(listener_);
        }
        platform::NetCleanup();
    }

    // Connects the transport's way: non-blocking connect, one wait, the socket's own error.
    platform::NetSocket Connect(uint16_t port, int* pending_error) {
        platform::NetAddress address{};
        // EXPECT is used throughout because ASSERT needs a function returning void. The caller
        // owns the returned socket and has to close it.
        EXPECT_EQ(platform::NetResolve("127.0.0.1", port, true, &address, 1), 1u);
        platform::NetSocket client = platform::NetSocketFor(address);
        EXPECT_NE(client, platform::kInvalidSocket);
        EXPECT_EQ(platform::NetSetNonBlocking(client, true), 0);
        // On a non-blocking socket a connect that is still under way returns an error with the
        // would-block code, which is the normal case here.
        if (platform::NetConnectTo(client, address) != 0) {
            EXPECT_EQ(platform::NetLastError(), platform::kNetWouldBlock);
            bool readable = false;
            bool writable = false;
            // The wait has to end for a refusal too, and Winsock's select reports a failed connect
            // in its exception set, not as writable. The outcome is then read from the socket's
            // own error.
            int ready = platform::NetWait(client, true, true, 3000, &readable, &writable);
            EXPECT_GT(ready, 0);
        }
        *pending_error = platform::NetSocketError(client);
        return client;
    }

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

TEST_F(Win32Net, StartupIsCountedPerConnection) {
    // SetUp already holds one start, so the count is compared with its value at this point and not
    // with zero.
    int balance = platform::NetStartupBalance();
    ASSERT_EQ(platform::NetStartup(0x0202), 0);
    EXPECT_EQ(platform::NetStartupBalance(), balance + 1);
    platform::NetCleanup();
    EXPECT_EQ(platform::NetStartupBalance(), balance);
}

TEST_F(Win32Net, ResolvesNamesAndRejectsUnknownOnes) {
    platform::NetAddress addresses[4] = {};
    ASSERT_GE(platform::NetResolve("localhost", 8143, true, addresses, 4), 1u);
    // The stored bytes may be read as a sockaddr_in only once the family is known to be AF_INET.
    ASSERT_EQ(addresses[0].family, AF_INET);
    sockaddr_in first{};
    std::memcpy(&first, addresses[0].storage, sizeof first);
    EXPECT_EQ(first.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(first.sin_port, htons(8143)) << "the port goes into the address";
    // The .invalid domain is reserved and never resolves, so this fails whatever network the test
    // runs in.
    EXPECT_EQ(platform::NetResolve("no-such-host.invalid", 1, false, addresses, 4), 0u);
    EXPECT_EQ(platform::NetResolve(nullptr, 1, false, addresses, 4), 0u);
}

TEST_F(Win32Net, RefusedConnectShowsAsTheSocketsErrorAtOnce) {
    // Closing the listener leaves a port that was just in use with nobody listening on it. The
    // member is then marked invalid so that TearDown does not close the socket a second time.
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
    DWORD start = GetTickCount();
    int pending = 0;
    platform::NetSocket client = Connect(port_, &pending);
    EXPECT_EQ(pending, WSAECONNREFUSED);
    // Connect waits up to 3000 ms. An unnoticed refusal would use up all of that, so anything
    // under 2900 ms shows that the wait ended early.
    EXPECT_LT(GetTickCount() - start, 2900u) << "a refusal must not wait out the time-out";
    platform::NetClose(client);
}

TEST_F(Win32Net, SendReceiveWouldBlockAndPeerClose) {
    // Starting at -1 keeps a value that was never filled in from passing as 0, a successful
    // connect.
    int pending = -1;
    platform::NetSocket client = Connect(port_, &pending);
    ASSERT_EQ(pending, 0);
    SOCKET server = accept(listener_, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    // Connect left the socket non-blocking, where any receive would report would-block. Blocking
    // mode shows that the don't-wait argument alone does it.
    ASSERT_EQ(platform::NetSetNonBlocking(client, false), 0);

    // Nothing there yet: a don't-wait receive on the blocking socket reports would-block.
    char buffer[16];
    EXPECT_EQ(platform::NetRecv(client, buffer, sizeof buffer, true), -1);
    EXPECT_EQ(platform::NetLastError(), platform::kNetWouldBlock);
    // Set to true beforehand, so the check after the wait proves that a time-out clears it.
    bool readable = true;
    EXPECT_EQ(platform::NetWait(client, true, false, 50, &readable, nullptr), 0);
    EXPECT_FALSE(readable);

    EXPECT_EQ(platform::NetSend(client, "ping", 4, true), 4);
    char received[8] = {};
    ASSERT_EQ(recv(server, received, sizeof received, 0), 4);
    EXPECT_STREQ(received, "ping");

    ASSERT_EQ(send(server, "pong!", 5, 0), 5);
    EXPECT_EQ(platform::NetWait(client, true, false, 3000, &readable, nullptr), 1);
    EXPECT_TRUE(readable);
    EXPECT_EQ(platform::NetRecv(client, buffer, sizeof buffer, true), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");

    closesocket(server);
    // The peer's close makes the socket readable, and the receive then returns 0, which tells it
    // apart from the -1 of having no data yet.
    EXPECT_EQ(platform::NetWait(client, true, false, 3000, &readable, nullptr), 1);
    EXPECT_EQ(platform::NetRecv(client, buffer, sizeof buffer, true), 0);  // peer closed
    platform::NetShutdown(client);
    platform::NetClose(client);
}

TEST_F(Win32Net, DontWaitSendOnABlockingSocketNeverWaitsForAStalledPeer) {
    int pending = -1;
    platform::NetSocket client = Connect(port_, &pending);
    ASSERT_EQ(pending, 0);
    SOCKET server = accept(listener_, nullptr, nullptr);  // never reads
    ASSERT_NE(server, INVALID_SOCKET);
    ASSERT_EQ(platform::NetSetNonBlocking(client, false), 0);

    // At most 256 pieces of 1 MiB are offered, 256 MiB in all, far more than the two sockets'
    // buffers are expected to take. The limit ends the loop even if would-block never comes.
    std::string chunk(1 << 20, 'x');
    bool would_block = false;
    size_t total = 0;
    for (int i = 0; i < 256 && !would_block; ++i) {
        long sent = platform::NetSend(client, chunk.data(), chunk.size(), true);
        if (sent < 0) {
            EXPECT_EQ(platform::NetLastError(), platform::kNetWouldBlock);
            would_block = true;
        } else {
            // A send may take only part of a piece. The sum of what was taken serves only the
            // failure message.
            total += static_cast<size_t>(sent);
        }
    }
    EXPECT_TRUE(would_block) << total << " bytes went out to a peer that reads nothing";
    // The socket is blocking again afterwards: a plain receive waits (checked through select).
    bool readable = true;
    EXPECT_EQ(platform::NetWait(client, true, false, 20, &readable, nullptr), 0);
    closesocket(server);
    platform::NetClose(client);
}

int CountCertificate(void* context, const unsigned char* der, size_t der_length) {
    // Every certificate is a DER SEQUENCE.
    if (der == nullptr || der_length < 2 || der[0] != 0x30) {
        return -1;
    }
    // Only accepted certificates are counted, so the total can be compared with the number
    // ForEachSystemRootCertificate returns.
    ++*static_cast<int*>(context);
    return 0;
}

int AddToChain(void* chain, const unsigned char* der, size_t der_length) {
    // mbedtls copies the DER bytes and appends the certificate to the chain, so the buffer need
    // not outlive the callback. The result is 0 for success and negative for a certificate it
    // cannot parse.
    return mbedtls_x509_crt_parse_der(static_cast<mbedtls_x509_crt*>(chain), der, der_length);
}

TEST(Win32Certificates, RootStoreIsHandedOverAsDer) {
    int counted = 0;
    int taken = platform::ForEachSystemRootCertificate(CountCertificate, &counted);
    EXPECT_EQ(taken, counted);
    EXPECT_GT(taken, 0) << "the system's ROOT store holds no certificate";
    EXPECT_STREQ(platform::NetSystemCaBundlePath(), "");

    // The same certificates make an mbedtls chain of trusted authorities.
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    int parsed = platform::ForEachSystemRootCertificate(AddToChain, &chain);
    EXPECT_GT(parsed, 0);
    int in_chain = 0;
    // The chain's first element lies on the stack and exists even when nothing was parsed. Its
    // version is then still 0, so the loop counts none.
    for (const mbedtls_x509_crt* link = &chain; link != nullptr && link->version != 0;
         link = link->next) {
        ++in_chain;
    }
    EXPECT_EQ(in_chain, parsed);
    // Frees the contents and the elements mbedtls allocated behind the first one.
    mbedtls_x509_crt_free(&chain);
}

TEST(Win32Lifetime, AReferenceKeepsTheModuleAndIsGivenBack) {
    EXPECT_FALSE(platform::ProcessExiting());
    platform::LibraryReference reference;
    reference.Acquire();
    reference.Acquire();  // held once, whatever the number of calls
    // The two Acquire calls took a single reference, so this gives it back and the second Release
    // has to do nothing. The test passes by getting through all four calls.
    reference.Release();
    reference.Release();
}

}  // namespace

// No secret of a session stays in the host's memory once it has disconnected: a host that
// loads libTarnCloud.so connects with a password it makes up at run time, opens a device,
// receives a frame and transmits one, disconnects, and then reads its whole memory (every
// readable private mapping: the heap with its freed chunks, the stacks, the libraries' data)
// for the password, the REST session token and the MQTT password.
//
// The test holds those secrets only XOR-masked (the emulator's helper hands them over masked)
// and unmasks one byte at a time while it compares, so no copy of its own lies in what it
// scans. A freed heap chunk keeps all but its first 16 bytes (the allocator's list pointers
// overwrite them), so the scan looks for every 12 bytes in a row of a secret, not only for a
// whole one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

using e2e::Quote;
using e2e::WaitUntil;
using e2e_session::kCanDevice;
using e2e_session::kDeviceType;
using e2e_session::kUser;

constexpr size_t kMaskSize = 61;
constexpr size_t kWindow = 12;  // bytes in a row of a secret that count as a leftover
constexpr size_t kPasswordLength = 40;
constexpr uint64_t kLargestMapping = uint64_t{1} << 30;

void RandomBytes(uint8_t* out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = getrandom(out + filled, length - filled, 0);
        ASSERT_GT(got, 0);
        filled += static_cast<size_t>(got);
    }
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

struct MaskedSecret {
    std::string name;
    std::vector<uint8_t> masked;  // byte i XOR mask[i % kMaskSize]
};

// A run of bytes of a secret found in memory.
struct Leftover {
    std::string secret;
    std::string mapping;
    uint64_t address;
    size_t length;
};

struct ScanResult {
    std::vector<Leftover> leftovers;
    uint64_t bytes = 0;
    std::vector<std::pair<uint64_t, uint64_t>> read;  // the mappings read, [start, end)

    bool Covers(const void* address) const {
        uint64_t at = reinterpret_cast<uintptr_t>(address);
        return std::any_of(read.begin(), read.end(), [at](const auto& range) {
            return at >= range.first && at < range.second;
        });
    }
};

// The scan's own loop runs uninstrumented under ThreadSanitizer (it reads hundreds of
// megabytes byte by byte); what it reads is its own buffer.
#if defined(__clang__) || defined(__GNUC__)
#define TARN_SCAN_LOOP __attribute__((no_sanitize("thread")))
#else
#define TARN_SCAN_LOOP
#endif

// Reads every readable private mapping of this process through /proc/self/mem and reports each
// run of at least kWindow bytes that equals a run of a secret. Windows are found by a rolling
// hash (the hashes of the secrets' windows are not the secrets), then compared byte by byte.
class MemoryScan {
public:
    MemoryScan(const std::vector<MaskedSecret>& secrets, const uint8_t* mask)
        : secrets_(secrets), mask_(mask) {
        power_ = 1;
        for (size_t i = 1; i < kWindow; ++i) {
            power_ *= kBase;
        }
        for (size_t s = 0; s < secrets_.size(); ++s) {
            const std::vector<uint8_t>& masked = secrets_[s].masked;
            for (size_t offset = 0; offset + kWindow <= masked.size(); ++offset) {
                uint64_t hash = 0;
                for (size_t k = 0; k < kWindow; ++k) {
                    hash = hash * kBase + Plain(s, offset + k);
                }
                windows_.push_back({hash, s, offset});
                filter_[Slot(hash) / 64] |= uint64_t{1} << (Slot(hash) % 64);
            }
        }
        std::sort(windows_.begin(), windows_.end(),
                  [](const Window& a, const Window& b) { return a.hash < b.hash; });
    }

    ScanResult Run() {
        ScanResult result;
        // The read buffer is a mapping of its own, left out of the scan: it holds a copy of
        // whatever it read last.
        void* buffer = mmap(nullptr, kChunk + kWindow, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buffer == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return result;
        }
        const uint64_t buffer_start = reinterpret_cast<uintptr_t>(buffer);
        std::vector<std::string> maps;
        {
            std::ifstream file("/proc/self/maps");
            std::string line;
            while (std::getline(file, line)) {
                maps.push_back(line);
            }
        }
        int mem = open("/proc/self/mem", O_RDONLY);
        if (mem < 0) {
            ADD_FAILURE() << "cannot open /proc/self/mem";
            munmap(buffer, kChunk + kWindow);
            return result;
        }
        for (const std::string& line : maps) {
            uint64_t start = 0;
            uint64_t end = 0;
            char perms[8] = {};
            int path_at = 0;
            if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %*s %*s %*s %n", &start,
                            &end, perms, &path_at) < 3) {
                continue;
            }
            std::string path = path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : "";
            if (perms[0] != 'r' || perms[3] != 'p' || start == buffer_start || path == "[vvar]" ||
                path == "[vsyscall]") {
                continue;
            }
            // A sanitizer's shadow memory: terabytes reserved, never a buffer of the library's.
            if (end - start > kLargestMapping) {
                continue;
            }
            uint64_t scanned = ScanMapping(mem, start, end, path, static_cast<uint8_t*>(buffer),
                                           &result.leftovers);
            result.bytes += scanned;
            if (scanned > 0) {
                result.read.emplace_back(start, end);
            }
        }
        close(mem);
        munmap(buffer, kChunk + kWindow);
        return result;
    }

private:
    struct Window {
        uint64_t hash;
        size_t secret;
        size_t offset;
    };
    static constexpr uint64_t kBase = 0x100000001b3ULL;
    static constexpr size_t kChunk = 1 << 20;
    static constexpr size_t kFilterBits = 1 << 20;

    TARN_SCAN_LOOP uint8_t Plain(size_t secret, size_t i) const {
        return secrets_[secret].masked[i] ^ mask_[i % kMaskSize];
    }
    static size_t Slot(uint64_t hash) { return static_cast<size_t>(hash >> 44) % kFilterBits; }

    // Bytes of the secret that equal data from position on, starting at offset of the secret.
    TARN_SCAN_LOOP size_t RunLength(const uint8_t* data, size_t available, size_t secret,
                                    size_t offset) const {
        size_t length = 0;
        const size_t secret_len = secrets_[secret].masked.size();
        while (length < available && offset + length < secret_len &&
               data[length] == Plain(secret, offset + length)) {
            ++length;
        }
        return length;
    }

    TARN_SCAN_LOOP uint64_t ScanMapping(int mem, uint64_t start, uint64_t end,
                                        const std::string& path, uint8_t* buffer,
                                        std::vector<Leftover>* leftovers) const {
        uint64_t scanned = 0;
        for (uint64_t at = start; at < end; at += kChunk) {
            // Each read takes kWindow - 1 bytes more, so that windows across chunks are seen.
            size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk + kWindow - 1, end - at));
            ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(kWindow)) {
                continue;  // a guard page or a mapping the kernel will not read
            }
            size_t length = static_cast<size_t>(got);
            size_t own = std::min<size_t>(length, kChunk);  // windows that start in this chunk
            scanned += own;
            uint64_t hash = 0;
            for (size_t k = 0; k < kWindow; ++k) {
                hash = hash * kBase + buffer[k];
            }
            for (size_t i = 0;;) {
                if ((filter_[Slot(hash) / 64] >> (Slot(hash) % 64)) & 1) {
                    size_t secret = 0;
                    size_t found = Match(buffer + i, length - i, hash, &secret);
                    if (found > 0) {
                        leftovers->push_back({secrets_[secret].name, path, at + i, found});
                        i += found - kWindow + 1;  // one report per run
                        if (i >= own || i + kWindow > length) {
                            break;
                        }
                        hash = 0;
                        for (size_t k = 0; k < kWindow; ++k) {
                            hash = hash * kBase + buffer[i + k];
                        }
                        continue;
                    }
                }
                if (i + 1 >= own || i + kWindow >= length) {
                    break;
                }
                hash = (hash - buffer[i] * power_) * kBase + buffer[i + kWindow];
                ++i;
            }
        }
        return scanned;
    }

    // The longest run of a secret at data whose first window has this hash (0 when none), and
    // the secret it belongs to.
    TARN_SCAN_LOOP size_t Match(const uint8_t* data, size_t available, uint64_t hash,
                                size_t* secret) const {
        auto range =
            std::equal_range(windows_.begin(), windows_.end(), Window{hash, 0, 0},
                             [](const Window& a, const Window& b) { return a.hash < b.hash; });
        size_t best = 0;
        for (auto w = range.first; w != range.second; ++w) {
            size_t run = RunLength(data, available, w->secret, w->offset);
            if (run >= kWindow && run > best) {
                best = run;
                *secret = w->secret;
            }
        }
        return best;
    }

    const std::vector<MaskedSecret>& secrets_;
    const uint8_t* mask_;
    uint64_t power_;
    std::vector<Window> windows_;
    std::vector<uint64_t> filter_ = std::vector<uint64_t>(kFilterBits / 64);
};

std::string Describe(const ScanResult& scan) {
    std::ostringstream text;
    for (const Leftover& leftover : scan.leftovers) {
        text << "  " << leftover.secret << ": " << leftover.length << " bytes at 0x" << std::hex
             << leftover.address << std::dec << " in "
             << (leftover.mapping.empty() ? "(anonymous)" : leftover.mapping) << "\n";
    }
    return text.str();
}

size_t Count(const ScanResult& scan, const std::string& secret) {
    return static_cast<size_t>(
        std::count_if(scan.leftovers.begin(), scan.leftovers.end(),
                      [&](const Leftover& leftover) { return leftover.secret == secret; }));
}

// Writes the emulator's default accounts with the demo account's password replaced by the
// masked one, unmasked a byte at a time straight into the file.
bool WriteAccounts(const std::string& path, const std::vector<uint8_t>& masked_password,
                   const uint8_t* mask) {
    std::string accounts =
        e2e::ReadFile(std::string(TARN_SOURCE_DIR) + "/tools/emulator/accounts.json");
    const std::string known = "\"password\": \"demo-pass-2026\"";
    size_t at = accounts.find(known);
    if (at == std::string::npos) {
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    std::string head = accounts.substr(0, at) + "\"password\": \"";
    std::string tail = "\"" + accounts.substr(at + known.size());
    bool written = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    for (size_t i = 0; i < masked_password.size(); ++i) {
        volatile uint8_t plain = masked_password[i] ^ mask[i % kMaskSize];
        uint8_t byte = plain;
        written &= write(fd, &byte, 1) == 1;
    }
    written &= write(fd, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
    close(fd);
    return written;
}

// The secrets the emulator handed out, masked by the helper.
std::vector<MaskedSecret> FetchSecrets(const std::string& accounts, const uint8_t* mask) {
    std::string mask_hex;
    for (size_t i = 0; i < kMaskSize; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", mask[i]);
        mask_hex += pair;
    }
    std::string command = "/usr/bin/python3 " +
                          Quote(std::string(TARN_SOURCE_DIR) + "/tests/e2e/secret_needles.py") +
                          " " + Quote(e2e::EmulatorFolder()) + " " + Quote(accounts) + " " +
                          Quote(kUser) + " " + mask_hex;
    std::vector<MaskedSecret> secrets;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::istringstream fields(line);
            MaskedSecret secret;
            std::string hex;
            if (fields >> secret.name >> hex) {
                secret.masked = FromHex(hex);
                secrets.push_back(secret);
            }
        }
        pclose(pipe);
    }
    return secrets;
}

TEST(SecretsInMemoryTest, NoSecretIsLeftInTheHostsMemoryAfterDisconnect) {
    uint8_t mask[kMaskSize];
    RandomBytes(mask, sizeof mask);
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<uint8_t> masked_password(kPasswordLength);
    for (size_t i = 0; i < kPasswordLength; ++i) {
        uint8_t random = 0;
        RandomBytes(&random, 1);
        masked_password[i] =
            static_cast<uint8_t>(kAlphabet[random % (sizeof kAlphabet - 1)]) ^ mask[i % kMaskSize];
    }
    const std::string accounts = e2e::Folder() + "/secret-accounts.json";
    ASSERT_TRUE(WriteAccounts(accounts, masked_password, mask));

    const e2e::Library* lib = e2e::Library::Get();
    ASSERT_NE(lib, nullptr);
    e2e::Emulator emulator;
    ASSERT_TRUE(emulator.Start("--accounts " + Quote(accounts)));
    lib->SetServerInfo("localhost", emulator.rest_port(), "localhost", emulator.cred_port());

    // The host's own copy of the password lives only for the call and is wiped after it.
    auto connect = [&] {
        char password[kPasswordLength + 1];
        for (size_t i = 0; i < kPasswordLength; ++i) {
            password[i] = static_cast<char>(masked_password[i] ^ mask[i % kMaskSize]);
        }
        password[kPasswordLength] = '\0';
        int32_t result = lib->ConnectServer(kUser, password);
        explicit_bzero(password, sizeof password);
        return result;
    };
    ASSERT_EQ(connect(), 0);

    ASSERT_EQ(lib->OpenDevice(kDeviceType, 0, 0), kCanDevice);
    uint32_t channel0 = lib->InitCAN(kCanDevice, 0, nullptr);
    ASSERT_EQ(channel0, kCanDevice);
    Json::Value sent = emulator.Ctl("publish TG2C0001 kind=1 records=" +
                                    Quote(R"([{"channel":0,"id":291,"dlc":1,"data":"a1"}])"));
    ASSERT_TRUE(sent.isMember("serial")) << sent.toStyledString();
    CanReceiveRecord received{};
    ASSERT_TRUE(WaitUntil([&] { return lib->Receive(channel0, &received, 1, 50) == 1; }));
    EXPECT_EQ(received.frame.can_id, 291u);
    CanTransmitRecord frame{};
    frame.frame.can_id = 0x321;
    frame.frame.can_dlc = 1;
    ASSERT_EQ(lib->Transmit(channel0, &frame, 1), 1u);
    Json::Value waited = emulator.Ctl("wait-published 1 timeout=10 devid=TG2C0001");
    ASSERT_GE(waited["count"].asInt(), 1) << waited.toStyledString();

    // While connected the session holds the password (for its relogins) and both tokens: the
    // scan must see them, or it sees nothing.
    std::vector<MaskedSecret> secrets = FetchSecrets(accounts, mask);
    ASSERT_GE(secrets.size(), 3u) << "the emulator's helper gave no secrets";
    for (const char* name : {"password", "rest_token", "mqtt_token"}) {
        ASSERT_TRUE(std::any_of(secrets.begin(), secrets.end(), [&](const MaskedSecret& s) {
            return s.name == name;
        })) << name;
    }
    ScanResult before = MemoryScan(secrets, mask).Run();
    EXPECT_GT(Count(before, "password"), 0u) << Describe(before);
    EXPECT_GT(Count(before, "rest_token"), 0u) << Describe(before);
    EXPECT_GT(Count(before, "mqtt_token"), 0u) << Describe(before);

    lib->DisconnectServer();
    ASSERT_EQ(lib->IsConnected(), 0u);

    // The logout sent the token once more; the helper's list now holds every token sent.
    secrets = FetchSecrets(accounts, mask);
    ScanResult after = MemoryScan(secrets, mask).Run();
    // The heap the library allocates from was read.
    std::unique_ptr<char[]> probe(new char[64]());
    EXPECT_TRUE(after.Covers(probe.get())) << "the heap was not read";
    EXPECT_GT(after.bytes, 1u << 20);
    EXPECT_TRUE(after.leftovers.empty()) << "after the disconnect, the host's memory holds\n"
                                         << Describe(after);

    // A connect that fails leaves no session that could relogin or reconnect: the password and
    // the MQTT password it was handed go at once. (The new REST token stays: the account stays
    // logged in.)
    emulator.Ctl("broker stop");
    ASSERT_EQ(connect(), TARN_CONNECT_MQTT_FAILED);
    secrets.erase(std::remove_if(secrets.begin(), secrets.end(),
                                 [](const MaskedSecret& s) { return s.name == "rest_token"; }),
                  secrets.end());
    ScanResult failed = MemoryScan(secrets, mask).Run();
    EXPECT_TRUE(failed.leftovers.empty()) << "after a failed connect, the host's memory holds\n"
                                          << Describe(failed);
    emulator.Stop();
    unlink(accounts.c_str());
}

}  // namespace

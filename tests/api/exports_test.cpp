// The shared library as a host sees it: its dynamic symbol table, and its exports driven by
// name after dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarncloud.h"
#include "tarncloud_exports.h"

// Defined in header_c_check.c, which is compiled as C; extern "C" keeps the name unmangled so that
// this C++ file links to it.
extern "C" size_t tarn_c_record_layout(int which);

namespace {

// Turns each entry of the export list into one string literal, as the adjacent prefix and name
// literals join. The stack_bytes column is dropped, and the trailing comma separates the set's
// elements.
#define EXPORT_NAME(prefix, name, stack_bytes) #prefix #name,
const std::set<std::string> kExports = {TARNCLOUD_EXPORTS(EXPORT_NAME)};
#undef EXPORT_NAME

TEST(ExportTableTest, LibraryExportsExactlyTheInterface) {
    // A set swallows duplicates, so a size of 26 shows that the list holds 26 distinct names.
    ASSERT_EQ(kExports.size(), 26u);
    // The -D option reads the dynamic symbol table, the one dlsym searches, and --defined-only
    // leaves out symbols the library merely imports.
    std::string command = std::string("nm -D --defined-only ") + TARN_SHARED_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> defined;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[400];
        // Each width is one less than its array, leaving room for the terminator. Lines without
        // all three fields are skipped.
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) {
            defined.insert(name);
        }
    }
    // popen succeeds even when the shell cannot find nm, so the exit status is what tells a failed
    // command from an empty table.
    ASSERT_EQ(pclose(pipe), 0) << command;
    // Markers the linker adds to every shared object are not the library's own.
    for (const char* marker : {"_edata", "_end", "__bss_start", "_init", "_fini"}) {
        defined.erase(marker);
    }
    // Equality works both ways: a helper that leaks out of the library fails here just as a
    // missing export does.
    EXPECT_EQ(defined, kExports);
}

TEST(HostHeaderTest, CompilesAsCWithTheSameLayout) {
    // The order must match the case numbers in tarn_c_record_layout, since both are indexed by i
    // below. These are the C++ compiler's values.
    const size_t expected[] = {sizeof(CanFrame),
                               sizeof(CanFdFrame),
                               sizeof(CanReceiveRecord),
                               sizeof(CanFdReceiveRecord),
                               sizeof(CanTransmitRecord),
                               sizeof(CanFdTransmitRecord),
                               sizeof(ChannelErrorInfo),
                               sizeof(DataObject),
                               sizeof(DeviceInfo),
                               sizeof(GpsRecord),
                               sizeof(DeviceEntry),
                               sizeof(UserData),
                               offsetof(DataObject, u.frame.frame),
                               offsetof(DeviceInfo, hardware_type),
                               offsetof(UserData, devices)};
    // Fixed numbers catch a header change that shifts the C and C++ layouts alike, which comparing
    // the two would miss. UserData, for example, is 49348 bytes: 148 before devices, then 49200,
    // which is 100 times the 492 bytes of a DeviceEntry.
    const size_t sizes[] = {16, 72, 24, 80, 20, 76, 8, 100, 71, 24, 492, 49348, 24, 31, 148};
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(tarn_c_record_layout(i), expected[i]) << "record " << i;
        EXPECT_EQ(expected[i], sizes[i]) << "record " << i;
    }
    // Arrays of transmit records have the host's stride: the second frame's id at offset 20.
    CanTransmitRecord frames[3];
    // Three records of 20 bytes, each a 16-byte frame and 4 more. Padding to a multiple of 8 would
    // make the stride 24 and the array 72.
    EXPECT_EQ(sizeof frames, 60u);
    EXPECT_EQ(
        reinterpret_cast<uint8_t*>(&frames[1].frame.can_id) - reinterpret_cast<uint8_t*>(frames),
        20);
}

// The library loaded as a host loads it, with its own registry, and every export of the list
// bound by name.
class LoadedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every function at load, so an unresolved one fails here and not in the
        // middle of a test. RTLD_LOCAL keeps the library's names out of the global scope, leaving
        // dlsym on this handle as the way to them.
        library_ = dlopen(TARN_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        const char* missing = nullptr;
        // A local copy, because a lambda cannot capture a data member by name; it would have to
        // capture this.
        void* handle = library_;
        EXPECT_EQ(tarncloud::BindExports([handle](const char* name) { return dlsym(handle, name); },
                                         &api_, &missing),
                  26);
        ASSERT_EQ(missing, nullptr) << missing;
    }
    void TearDown() override {
        // Null when the load failed or when a test has already closed the library itself.
        if (library_ != nullptr) {
            dlclose(library_);
        }
    }
    void* library_ = nullptr;
    tarncloud::ExportTable api_;
};

TEST_F(LoadedLibraryTest, ConcurrentFirstCallsSeeOneUserDataRecord) {
    std::vector<UserData*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The vector has its full size beforehand and each thread writes only its own element, so
        // the threads need no lock among themselves. The joins below make those writes visible to
        // the checks.
        threads.emplace_back([&, i] { seen[i] = api_.GetUserData(0); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (UserData* user_data : seen) {
        EXPECT_EQ(user_data, seen[0]);
    }
    EXPECT_STREQ(seen[0]->version, "V1.0.11.30103");
    EXPECT_EQ(seen[0]->device_count, 0u);
    EXPECT_EQ(seen[0]->name[0], 0);
}

TEST_F(LoadedLibraryTest, UnknownHandlesGiveZeroAndCloseGivesOne) {
    EXPECT_EQ(api_.OpenDevice(0x29, 3, 0), 0u) << "no device before a login";
    // Closing is the exception among these calls: a handle that names no open device still gives
    // 1.
    EXPECT_EQ(api_.CloseDevice(0x00290300), 1u);
    EXPECT_EQ(api_.InitCAN(0x00290300, 1, nullptr), 0u);
    CanReceiveRecord records[2];
    // The pattern shows whether a refused receive touches the host's buffer.
    std::memset(records, 0xAB, sizeof records);
    EXPECT_EQ(api_.Receive(0x00290301, records, 2, 10), 0u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(records)[0], 0xAB);
    CanTransmitRecord frames[1] = {};
    EXPECT_EQ(api_.Transmit(0x00290301, frames, 1), 0u);
    EXPECT_EQ(api_.GetReceiveNum(0x00290301, 0), 0u);
    EXPECT_EQ(api_.ReadChannelStatus(0x00290301, nullptr), 0u);
    EXPECT_EQ(api_.ClearBuffer(0x00290301), 0u);
    GpsRecord fixes[1];
    EXPECT_EQ(api_.ReceiveGPS(0x00290300, fixes, 1, 0), 0u);
    EXPECT_EQ(api_.IsConnected(), 0u);
    EXPECT_EQ(api_.DisconnectServer(), 0u);
    int dummy = 0;
    EXPECT_EQ(api_.GetIProperty(&dummy), nullptr);
    EXPECT_EQ(api_.ReleaseIProperty(&dummy), nullptr);
}

TEST_F(LoadedLibraryTest, ReferenceTypesByName) {
    uint32_t value = 1;
    // The transmit inhibit is accepted with no device open, while the next two settings belong to
    // an open device and are refused.
    EXPECT_EQ(api_.SetReference(0x29, 3, 0, TARN_REF_TRANSMIT_INHIBIT, &value), 1u);
    EXPECT_EQ(api_.SetReference(0x29, 3, 0, TARN_REF_MERGED_RECEPTION, &value), 0u);
    EXPECT_EQ(api_.SetReference(0x29, 3, 0, TARN_REF_AUXILIARY, &value), 0u);
    // Cleared so that the 1 expected below can only come from the call. It was set through channel
    // 0 and is read through channel 2.
    value = 0;
    EXPECT_EQ(api_.GetReference(0x29, 3, 2, TARN_REF_TRANSMIT_INHIBIT, &value), 1u);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(api_.GetReference(0x29, 3, 0, TARN_REF_MERGED_RECEPTION, &value), 0u);
    EXPECT_EQ(api_.GetReference(0x29, 3, 0, 7, &value), 0u);
}

// The library's own version: read only, whatever the device numbers, and the header's macros
// turn it back into the version text.
TEST_F(LoadedLibraryTest, LibraryVersionReferenceIsReadOnly) {
    for (uint32_t type : {0u, 0x29u, 0xFFFFFFFFu}) {
        uint32_t version = 0;
        EXPECT_EQ(api_.GetReference(type, type, type, TARN_REF_LIBRARY_VERSION, &version), 1u);
        EXPECT_EQ(version, TARN_LIBRARY_VERSION_NUMBER) << "device type " << type;
    }
    // A valid pointer to some other number, so the refusal comes from the reference type and not
    // from a null argument. The successful read afterwards shows the version unchanged by it.
    uint32_t other = 0x12345678;
    EXPECT_EQ(api_.SetReference(0x29, 3, 0, TARN_REF_LIBRARY_VERSION, &other), 0u);
    EXPECT_EQ(api_.GetReference(0x29, 3, 0, TARN_REF_LIBRARY_VERSION, nullptr), 0u);
    uint32_t version = 0;
    ASSERT_EQ(api_.GetReference(0x29, 3, 0, TARN_REF_LIBRARY_VERSION, &version), 1u);
    char text[32];
    std::snprintf(text, sizeof text, "V%u.%u.%u.%u", TARN_VERSION_MAJOR(version),
                  TARN_VERSION_MINOR(version), TARN_VERSION_PATCH(version),
                  TARN_VERSION_BUILD(version));
    EXPECT_STREQ(text, TARN_LIBRARY_VERSION);
}

// Unloading after use tears down the registry, Communication and the Logger and returns.
TEST_F(LoadedLibraryTest, UnloadsCleanlyAfterUse) {
    ASSERT_NE(api_.GetUserData(0), nullptr);
    api_.SetServerInfo("127.0.0.1", 0x10000 + 8443, "127.0.0.1", 8143);
    // From here on the function pointers in api_ lead into unloaded code and must not be called.
    ASSERT_EQ(dlclose(library_), 0);
    // Keeps TearDown from closing the same handle a second time.
    library_ = nullptr;
    // RTLD_NOLOAD returns a handle only if the library is still in memory, so null proves that the
    // close really unloaded it.
    EXPECT_EQ(dlopen(TARN_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library stayed loaded";
}

}  // namespace

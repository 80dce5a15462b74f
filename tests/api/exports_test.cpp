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

extern "C" size_t tarn_c_record_layout(int which);

namespace {

const std::set<std::string> kExports = {
    "TCAN_OpenDevice",      "TCAN_CloseDevice",        "TCAN_GetDeviceInf",
    "TCAN_InitCAN",         "TCAN_StartCAN",           "TCAN_ResetCAN",
    "TCAN_ClearBuffer",     "TCAN_ReadChannelErrInfo", "TCAN_ReadChannelStatus",
    "TCAN_GetReceiveNum",   "TCAN_Transmit",           "TCAN_Receive",
    "TCAN_TransmitFD",      "TCAN_ReceiveFD",          "TCAN_TransmitData",
    "TCAN_ReceiveData",     "TCAN_GetReference",       "TCAN_SetReference",
    "GetIProperty",         "ReleaseIProperty",        "TCLOUD_SetServerInfo",
    "TCLOUD_ConnectServer", "TCLOUD_IsConnected",      "TCLOUD_DisconnectServer",
    "TCLOUD_GetUserData",   "TCLOUD_ReceiveGPS",
};

TEST(ExportTableTest, LibraryExportsExactlyTheInterface) {
    ASSERT_EQ(kExports.size(), 26u);
    std::string command = std::string("nm -D --defined-only ") + TARN_SHARED_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> defined;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) {
            defined.insert(name);
        }
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    // Markers the linker adds to every shared object are not the library's own.
    for (const char* marker : {"_edata", "_end", "__bss_start", "_init", "_fini"}) {
        defined.erase(marker);
    }
    EXPECT_EQ(defined, kExports);
}

TEST(HostHeaderTest, CompilesAsCWithTheSameLayout) {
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
    const size_t sizes[] = {16, 72, 24, 80, 20, 76, 8, 100, 71, 24, 492, 49348, 24, 31, 148};
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(tarn_c_record_layout(i), expected[i]) << "record " << i;
        EXPECT_EQ(expected[i], sizes[i]) << "record " << i;
    }
    // Arrays of transmit records have the host's stride: the second frame's id at offset 20.
    CanTransmitRecord frames[3];
    EXPECT_EQ(sizeof frames, 60u);
    EXPECT_EQ(
        reinterpret_cast<uint8_t*>(&frames[1].frame.can_id) - reinterpret_cast<uint8_t*>(frames),
        20);
}

// The library loaded as a host loads it, with its own registry.
class LoadedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = dlopen(TARN_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (library_ != nullptr) {
            dlclose(library_);
        }
    }
    template <typename Function>
    Function* Get(const char* name) {
        void* symbol = dlsym(library_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Function*>(symbol);
    }
    void* library_ = nullptr;
};

TEST_F(LoadedLibraryTest, ConcurrentFirstCallsSeeOneUserDataRecord) {
    auto* get_user_data = Get<decltype(TCLOUD_GetUserData)>("TCLOUD_GetUserData");
    std::vector<UserData*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = get_user_data(0); });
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
    auto* open_device = Get<decltype(TCAN_OpenDevice)>("TCAN_OpenDevice");
    auto* close_device = Get<decltype(TCAN_CloseDevice)>("TCAN_CloseDevice");
    auto* init_can = Get<decltype(TCAN_InitCAN)>("TCAN_InitCAN");
    auto* receive = Get<decltype(TCAN_Receive)>("TCAN_Receive");
    auto* transmit = Get<decltype(TCAN_Transmit)>("TCAN_Transmit");
    auto* receive_num = Get<decltype(TCAN_GetReceiveNum)>("TCAN_GetReceiveNum");
    auto* read_status = Get<decltype(TCAN_ReadChannelStatus)>("TCAN_ReadChannelStatus");
    auto* clear_buffer = Get<decltype(TCAN_ClearBuffer)>("TCAN_ClearBuffer");
    auto* receive_gps = Get<decltype(TCLOUD_ReceiveGPS)>("TCLOUD_ReceiveGPS");
    auto* is_connected = Get<decltype(TCLOUD_IsConnected)>("TCLOUD_IsConnected");
    auto* disconnect = Get<decltype(TCLOUD_DisconnectServer)>("TCLOUD_DisconnectServer");
    auto* get_property = Get<decltype(GetIProperty)>("GetIProperty");
    auto* release_property = Get<decltype(ReleaseIProperty)>("ReleaseIProperty");

    EXPECT_EQ(open_device(0x29, 3, 0), 0u) << "no device before a login";
    EXPECT_EQ(close_device(0x00290300), 1u);
    EXPECT_EQ(init_can(0x00290300, 1, nullptr), 0u);
    CanReceiveRecord records[2];
    std::memset(records, 0xAB, sizeof records);
    EXPECT_EQ(receive(0x00290301, records, 2, 10), 0u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(records)[0], 0xAB);
    CanTransmitRecord frames[1] = {};
    EXPECT_EQ(transmit(0x00290301, frames, 1), 0u);
    EXPECT_EQ(receive_num(0x00290301, 0), 0u);
    EXPECT_EQ(read_status(0x00290301, nullptr), 0u);
    EXPECT_EQ(clear_buffer(0x00290301), 0u);
    GpsRecord fixes[1];
    EXPECT_EQ(receive_gps(0x00290300, fixes, 1, 0), 0u);
    EXPECT_EQ(is_connected(), 0u);
    EXPECT_EQ(disconnect(), 0u);
    int dummy = 0;
    EXPECT_EQ(get_property(&dummy), nullptr);
    EXPECT_EQ(release_property(&dummy), nullptr);
}

TEST_F(LoadedLibraryTest, ReferenceTypesByName) {
    auto* set_reference = Get<decltype(TCAN_SetReference)>("TCAN_SetReference");
    auto* get_reference = Get<decltype(TCAN_GetReference)>("TCAN_GetReference");
    uint32_t value = 1;
    EXPECT_EQ(set_reference(0x29, 3, 0, TARN_REF_TRANSMIT_INHIBIT, &value), 1u);
    EXPECT_EQ(set_reference(0x29, 3, 0, TARN_REF_MERGED_RECEPTION, &value), 0u);
    EXPECT_EQ(set_reference(0x29, 3, 0, TARN_REF_AUXILIARY, &value), 0u);
    value = 0;
    EXPECT_EQ(get_reference(0x29, 3, 2, TARN_REF_TRANSMIT_INHIBIT, &value), 1u);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(get_reference(0x29, 3, 0, TARN_REF_MERGED_RECEPTION, &value), 0u);
    EXPECT_EQ(get_reference(0x29, 3, 0, 7, &value), 0u);
}

// The library's own version: read only, whatever the device numbers, and the header's macros
// turn it back into the version text.
TEST_F(LoadedLibraryTest, LibraryVersionReferenceIsReadOnly) {
    auto* set_reference = Get<decltype(TCAN_SetReference)>("TCAN_SetReference");
    auto* get_reference = Get<decltype(TCAN_GetReference)>("TCAN_GetReference");
    for (uint32_t type : {0u, 0x29u, 0xFFFFFFFFu}) {
        uint32_t version = 0;
        EXPECT_EQ(get_reference(type, type, type, TARN_REF_LIBRARY_VERSION, &version), 1u);
        EXPECT_EQ(version, TARN_LIBRARY_VERSION_NUMBER) << "device type " << type;
    }
    uint32_t other = 0x12345678;
    EXPECT_EQ(set_reference(0x29, 3, 0, TARN_REF_LIBRARY_VERSION, &other), 0u);
    EXPECT_EQ(get_reference(0x29, 3, 0, TARN_REF_LIBRARY_VERSION, nullptr), 0u);
    uint32_t version = 0;
    ASSERT_EQ(get_reference(0x29, 3, 0, TARN_REF_LIBRARY_VERSION, &version), 1u);
    char text[32];
    std::snprintf(text, sizeof text, "V%u.%u.%u.%u", TARN_VERSION_MAJOR(version),
                  TARN_VERSION_MINOR(version), TARN_VERSION_PATCH(version),
                  TARN_VERSION_BUILD(version));
    EXPECT_STREQ(text, TARN_LIBRARY_VERSION);
}

// Unloading after use tears down the registry, Communication and the Logger and returns.
TEST_F(LoadedLibraryTest, UnloadsCleanlyAfterUse) {
    auto* get_user_data = Get<decltype(TCLOUD_GetUserData)>("TCLOUD_GetUserData");
    auto* set_server_info = Get<decltype(TCLOUD_SetServerInfo)>("TCLOUD_SetServerInfo");
    ASSERT_NE(get_user_data(0), nullptr);
    set_server_info("127.0.0.1", 0x10000 + 8443, "127.0.0.1", 8143);
    ASSERT_EQ(dlclose(library_), 0);
    library_ = nullptr;
    EXPECT_EQ(dlopen(TARN_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library stayed loaded";
}

}  // namespace

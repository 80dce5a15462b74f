// A small Windows host for the end-to-end tests under Wine: it loads TarnCloud.dll from its own
// folder with LoadLibrary and GetProcAddress, as the analysis host does, and runs one command
// per line from standard input, answering each with one line of JSON on standard output:
//
//   load | free | quit | sleep MS
//   server REST_HOST REST_PORT CRED_HOST CRED_PORT | connect USER PASSWORD | connected
//   disconnect | userdata
//   open TYPE INDEX | close DEV | init DEV CHANNEL | count HANDLE TYPE | setref TYPE INDEX CH REF V
//   receive CH MAX WAIT | receivefd CH MAX WAIT | receivedata DEV MAX WAIT | gps DEV MAX WAIT
//   errinfo CH | transmit CH ID DATAHEX | transmitfd CH ID FLAGS DATAHEX
//
// Handles and identifiers are decimal or 0x-hexadecimal. Every answer is {"ok":...} with the
// command's results, so that the test script reads them without guessing.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tarncloud_exports.h"

namespace {

// Null whenever no library is held. Only Load and Free change it, and Run refuses commands that go
// through g_api while it is null, because the pointers in the table are null then too.
HMODULE g_library = nullptr;
// The export table as the host sees it: one pointer per name, found by GetProcAddress.
tarncloud::ExportTable g_api{};

// Standard output into a pipe is normally buffered in blocks, so without the flush the script
// would wait for an answer that is still sitting in this process.
void Reply(const std::string& json) {
    std::fputs(json.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// For commands the host itself could not carry out. What an export returns, failure codes
// included, goes back as a result under "ok":true instead.
void Fail(const std::string& why) { Reply("{\"ok\":false,\"error\":\"" + why + "\"}"); }

// Base 0 makes strtoul go by the prefix: "0x1F" and "31" both give 31, but a leading zero means
// octal, so "010" gives 8. Empty text, which is what a missing word becomes in Run, gives 0.
uint32_t Number(const std::string& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// High half of the byte first, so 0x1F becomes "1f" and the output has exactly two digits per
// byte.
std::string Hex(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

// Reads two digits per byte and returns the number of bytes written, which Run uses as the frame
// length. It stops at the capacity, and a single digit left at the end is dropped: "1122334" gives
// the three bytes 11 22 33. Testing i + 1 rather than size() - 1 keeps empty text from wrapping
// around to a huge bound.
size_t FromHex(const std::string& text, uint8_t* out, size_t capacity) {
    size_t length = 0;
    for (size_t i = 0; i + 1 < text.size() && length < capacity; i += 2) {
        out[length++] = static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    }
    return length;
}

// The fields have a fixed width and may be filled to the last byte without a terminator, so the
// search for the end must not go past the width.
std::string Text(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

// Keeps everything up to and including the last backslash: "C:\t\host.exe" gives "C:\t\", ready to
// have a file name appended.
std::string Folder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

// A second load keeps the handle and only fills the table again, so the single FreeLibrary in Free
// still balances the single LoadLibrary here. The answer is ok only if BindExports reported no
// missing name; the number found is given either way.
void Load() {
    if (g_library == nullptr) {
        // With the full path, Windows does not go through its DLL search order and cannot pick up
        // a library of the same name from another folder.
        g_library = LoadLibraryA((Folder() + "TarnCloud.dll").c_str());
    }
    if (g_library == nullptr) {
        Fail("LoadLibrary failed: " + std::to_string(GetLastError()));
        return;
    }
    HMODULE library = g_library;
    const char* missing = nullptr;
    int found = tarncloud::BindExports(
        [library](const char* name) {
            return reinterpret_cast<void*>(GetProcAddress(library, name));
        },
        &g_api, &missing);
    bool all = missing == nullptr;
    Reply("{\"ok\":" + std::string(all ? "true" : "false") +
          ",\"exports\":" + std::to_string(found) + "}");
}

void Free() {
    if (g_library == nullptr) {
        Fail("not loaded");
        return;
    }
    // Gives back the one reference Load took. The handle and the table are cleared together, since
    // the old pointers may lead into unmapped code once the library is gone.
    BOOL freed = FreeLibrary(g_library);
    g_library = nullptr;
    g_api = tarncloud::ExportTable{};
    // Still mapped when the library keeps itself loaded for a running session.
    bool mapped = GetModuleHandleA("TarnCloud.dll") != nullptr;
    Reply("{\"ok\":" + std::string(freed ? "true" : "false") +
          ",\"still_loaded\":" + (mapped ? "true" : "false") + "}");
}

void UserDataReply() {
    const UserData* data = g_api.GetUserData(0);
    std::ostringstream out;
    out << "{\"ok\":true,\"name\":\"" << Text(data->name, sizeof data->name) << "\",\"version\":\""
        << Text(data->version, sizeof data->version) << "\",\"devices\":[";
    // The reported count is capped, so that a larger value cannot lead the loop past the last
    // entry.
    uint32_t count = data->device_count < TARN_MAX_DEVICES ? data->device_count : TARN_MAX_DEVICES;
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceEntry& entry = data->devices[i];
        out << (i ? "," : "") << "{\"index\":" << entry.index << ",\"devtype\":\""
            << Text(entry.devtype, sizeof entry.devtype) << "\",\"devid\":\""
            << Text(entry.devid, sizeof entry.devid)
            << "\",\"can_count\":" << static_cast<int>(entry.can_count) << "}";
    }
    out << "]}";
    Reply(out.str());
}

// The library writes into a buffer with room for max records. Its return value is reported
// unchanged as n, but the loop also stops at max, so a larger return value cannot cause a read
// past the end of the vector.
void Receive(uint32_t channel, uint32_t max, int32_t wait_ms) {
    std::vector<CanReceiveRecord> records(max);
    uint32_t got = g_api.Receive(channel, records.data(), max, wait_ms);
    std::ostringstream out;
    out << "{\"ok\":true,\"n\":" << got << ",\"records\":[";
    for (uint32_t i = 0; i < got && i < max; ++i) {
        const CanReceiveRecord& r = records[i];
        // The length goes out as received while the data is limited to the 8 bytes of a classic
        // frame: a can_dlc of 12 would show as len 12 with 16 hex digits. The casts make
        // byte-sized fields print as numbers, where a stream would otherwise write characters.
        out << (i ? "," : "") << "{\"id\":" << r.frame.can_id
            << ",\"len\":" << static_cast<int>(r.frame.can_dlc) << ",\"data\":\""
            << Hex(r.frame.data, r.frame.can_dlc <= 8 ? r.frame.can_dlc : 8)
            << "\",\"ts\":" << r.timestamp << "}";
    }
    out << "]}";
    Reply(out.str());
}

// Same scheme as Receive, with the frame's flags added and the data limited to 64 bytes.
void ReceiveFd(uint32_t channel, uint32_t max, int32_t wait_ms) {
    std::vector<CanFdReceiveRecord> records(max);
    uint32_t got = g_api.ReceiveFD(channel, records.data(), max, wait_ms);
    std::ostringstream out;
    out << "{\"ok\":true,\"n\":" << got << ",\"records\":[";
    for (uint32_t i = 0; i < got && i < max; ++i) {
        const CanFdReceiveRecord& r = records[i];
        out << (i ? "," : "") << "{\"id\":" << r.frame.can_id
            << ",\"len\":" << static_cast<int>(r.frame.len)
            << ",\"flags\":" << static_cast<int>(r.frame.flags) << ",\"data\":\""
            << Hex(r.frame.data, r.frame.len <= 64 ? r.frame.len : 64)
            << "\",\"ts\":" << r.timestamp << "}";
    }
    out << "]}";
    Reply(out.str());
}

// Takes a device handle where the other two take a channel handle, so one answer can mix objects
// from several channels; each therefore carries its own channel number.
void ReceiveData(uint32_t device, uint32_t max, int32_t wait_ms) {
    std::vector<DataObject> objects(max);
    uint32_t got = g_api.ReceiveData(device, objects.data(), max, wait_ms);
    std::ostringstream out;
    out << "{\"ok\":true,\"n\":" << got << ",\"objects\":[";
    for (uint32_t i = 0; i < got && i < max; ++i) {
        const DataObject& o = objects[i];
        out << (i ? "," : "") << "{\"type\":" << static_cast<int>(o.data_type)
            << ",\"channel\":" << static_cast<int>(o.channel);
        // data_type decides which member of the union holds valid data, and only that one may be
        // read. Every type other than a frame is read as an error object. The flags printed are
        // those of the record around the CAN frame.
        if (o.data_type == TARN_DATA_TYPE_FRAME) {
            out << ",\"flags\":" << o.u.frame.flags << ",\"id\":" << o.u.frame.frame.can_id
                << ",\"len\":" << static_cast<int>(o.u.frame.frame.len);
        } else {
            out << ",\"error_type\":" << static_cast<int>(o.u.error.error_type);
        }
        out << "}";
    }
    out << "]}";
    Reply(out.str());
}

// The fields are passed on under their own names, with no conversion or check of the date, so the
// script sees what the library delivered.
void Gps(uint32_t device, uint32_t max, int32_t wait_ms) {
    std::vector<GpsRecord> records(max);
    uint32_t got = g_api.ReceiveGPS(device, records.data(), max, wait_ms);
    std::ostringstream out;
    out << "{\"ok\":true,\"n\":" << got << ",\"records\":[";
    for (uint32_t i = 0; i < got && i < max; ++i) {
        const GpsRecord& r = records[i];
        out << (i ? "," : "") << "{\"value1\":" << r.value1 << ",\"value2\":" << r.value2
            << ",\"value3\":" << r.value3 << ",\"year\":" << r.year << ",\"month\":" << r.month
            << ",\"day\":" << r.day << ",\"hour\":" << r.hour << ",\"minute\":" << r.minute
            << ",\"second\":" << r.second << "}";
    }
    out << "]}";
    Reply(out.str());
}

// Needs at least one word, which main makes sure of. The commands that must work without a library
// come first, then the check for a loaded one, then those that call through g_api.
void Run(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    // A missing word becomes an empty string, and so 0 as a number. The string returned is a
    // temporary that lives until the end of the full expression, which keeps the c_str() pointers
    // in the calls below valid while the export runs.
    auto arg = [&words](size_t i) { return i < words.size() ? words[i] : std::string(); };
    if (command == "load") {
        Load();
        return;
    }
    if (command == "quit") {
        // The answer must come before the exit, which does not return.
        Reply("{\"ok\":true}");
        // Ends the process with the library still loaded (and connected, if it was).
        std::exit(0);
    }
    if (command == "sleep") {
        // Answered only after the wait, so the script can use the reply as the sign that the time
        // has passed.
        Sleep(Number(arg(1)));
        Reply("{\"ok\":true}");
        return;
    }
    if (command == "free") {
        Free();
        return;
    }
    // Also catches unknown commands, which are answered "not loaded" until a library is there.
    if (g_library == nullptr) {
        Fail("not loaded");
        return;
    }
    if (command == "server") {
        g_api.SetServerInfo(arg(1).c_str(), Number(arg(2)), arg(3).c_str(), Number(arg(4)));
        Reply("{\"ok\":true}");
    } else if (command == "connect") {
        int32_t result = g_api.ConnectServer(arg(1).c_str(), arg(2).c_str());
        Reply("{\"ok\":true,\"result\":" + std::to_string(result) + "}");
    } else if (command == "connected") {
        Reply("{\"ok\":true,\"result\":" + std::to_string(g_api.IsConnected()) + "}");
    } else if (command == "disconnect") {
        Reply("{\"ok\":true,\"result\":" + std::to_string(g_api.DisconnectServer()) + "}");
    } else if (command == "userdata") {
        UserDataReply();
    } else if (command == "open") {
        uint32_t handle = g_api.OpenDevice(Number(arg(1)), Number(arg(2)), 0);
        Reply("{\"ok\":true,\"handle\":" + std::to_string(handle) + "}");
    } else if (command == "close") {
        Reply("{\"ok\":true,\"result\":" + std::to_string(g_api.CloseDevice(Number(arg(1)))) + "}");
    } else if (command == "init") {
        uint32_t channel = g_api.InitCAN(Number(arg(1)), Number(arg(2)), nullptr);
        // A handle of 0 counts as a failed init and is not started. The two numbers in the answer
        // tell a failed init (both 0) from a failed start (only "started" is 0).
        uint32_t started = channel != 0 ? g_api.StartCAN(channel) : 0;
        Reply("{\"ok\":true,\"handle\":" + std::to_string(channel) +
              ",\"started\":" + std::to_string(started) + "}");
    } else if (command == "count") {
        uint32_t count = g_api.GetReceiveNum(Number(arg(1)), Number(arg(2)));
        Reply("{\"ok\":true,\"result\":" + std::to_string(count) + "}");
    } else if (command == "setref") {
        // The export takes the value by address, so the word is parsed into a local variable
        // first.
        uint32_t value = Number(arg(5));
        uint32_t result = g_api.SetReference(Number(arg(1)), Number(arg(2)), Number(arg(3)),
                                             Number(arg(4)), &value);
        Reply("{\"ok\":true,\"result\":" + std::to_string(result) + "}");
    } else if (command == "getref") {
        // Starts at 0, so the answer is well defined even if the call fails without writing a
        // value.
        uint32_t value = 0;
        uint32_t result = g_api.GetReference(Number(arg(1)), Number(arg(2)), Number(arg(3)),
                                             Number(arg(4)), &value);
        Reply("{\"ok\":true,\"result\":" + std::to_string(result) +
              ",\"value\":" + std::to_string(value) + "}");
    } else if (command == "receive") {
        // The cast brings back negative waits: "-1" leaves Number as 0xFFFFFFFF and arrives here
        // as -1.
        Receive(Number(arg(1)), Number(arg(2)), static_cast<int32_t>(Number(arg(3))));
    } else if (command == "receivefd") {
        ReceiveFd(Number(arg(1)), Number(arg(2)), static_cast<int32_t>(Number(arg(3))));
    } else if (command == "receivedata") {
        ReceiveData(Number(arg(1)), Number(arg(2)), static_cast<int32_t>(Number(arg(3))));
    } else if (command == "gps") {
        Gps(Number(arg(1)), Number(arg(2)), static_cast<int32_t>(Number(arg(3))));
    } else if (command == "errinfo") {
        ChannelErrorInfo info{};
        uint32_t result = g_api.ReadChannelErrInfo(Number(arg(1)), &info);
        Reply("{\"ok\":true,\"result\":" + std::to_string(result) +
              ",\"error_code\":" + std::to_string(info.error_code) + "}");
    } else if (command == "transmit") {
        // Zero-filled, so that unused data bytes go out as 0. The length follows from the digits:
        // "112233" gives a can_dlc of 3, and anything beyond 8 bytes is cut off.
        CanTransmitRecord record{};
        record.frame.can_id = Number(arg(2));
        record.frame.can_dlc = static_cast<uint8_t>(FromHex(arg(3), record.frame.data, 8));
        uint32_t sent = g_api.Transmit(Number(arg(1)), &record, 1);
        Reply("{\"ok\":true,\"result\":" + std::to_string(sent) + "}");
    } else if (command == "transmitfd") {
        CanFdTransmitRecord record{};
        record.frame.can_id = Number(arg(2));
        record.frame.flags = static_cast<uint8_t>(Number(arg(3)));
        // The length is the plain byte count, at most 64, and is not rounded up to one of the CAN
        // FD sizes: 9 bytes give a len of 9.
        record.frame.len = static_cast<uint8_t>(FromHex(arg(4), record.frame.data, 64));
        uint32_t sent = g_api.TransmitFD(Number(arg(1)), &record, 1);
        Reply("{\"ok\":true,\"result\":" + std::to_string(sent) + "}");
    } else {
        Fail("unknown command " + command);
    }
}

}  // namespace

// Runs one command at a time until standard input ends, so answers come in the order of the
// commands. A line has to fit into the buffer, at most 4095 characters with its newline.
int main() {
    std::string line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        std::istringstream words_in(buffer);
        std::vector<std::string> words;
        std::string word;
        // Splits at any white space, which also drops the newline. An argument therefore cannot
        // contain a space, and a blank line yields no words and gets no answer.
        while (words_in >> word) {
            words.push_back(word);
        }
        if (!words.empty()) {
            Run(words);
        }
    }
    return 0;
}

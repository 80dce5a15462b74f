// What the end-to-end programs share: running from a temporary folder of their own (the
// library reads config.ini and writes cloud.log beside the executable), the cloud emulator of
// tools/emulator with its control commands, and waiting with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The folder the program runs from (set by RelocatedMain in the child).
inline std::string Folder() {
    const char* folder = std::getenv("TARN_E2E_FOLDER");
    return folder != nullptr ? folder : "";
}

inline std::string EmulatorFolder() { return Folder() + "/emu"; }

// The programs built with TARN_E2E_MQTT_TLS run their sessions over TLS to the broker.
#ifdef TARN_E2E_MQTT_TLS
constexpr bool kMqttTls = true;
constexpr char kConfigLines[] = "mqtt_tls=1\n";
#else
constexpr bool kMqttTls = false;
constexpr char kConfigLines[] = "";
#endif

// config.ini as RelocatedMain writes it, with another CA file.
inline void WriteConfigIni(const std::string& folder, const std::string& cafile) {
    std::ofstream(folder + "/config.ini")
        << "[TarnCloud]\nprotocol=https\ncafile=" << cafile << "\n"
        << kConfigLines;
}

// Copies this program into a fresh temporary folder with a config.ini that names the
// emulator's CA (and holds kConfigLines), runs the copy there with the same arguments and
// removes the folder after. In the copy (TARN_E2E_FOLDER set) it runs the tests.
inline int RelocatedMain(int argc, char** argv, const char* program_name) {
    if (std::getenv("TARN_E2E_FOLDER") != nullptr) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    char folder_template[] = "/tmp/tarn_e2e_XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string folder = folder_template;
    std::string program = folder + "/" + program_name;
    std::filesystem::copy_file("/proc/self/exe", program);
    chmod(program.c_str(), 0700);
    WriteConfigIni(folder, folder + "/emu/ca.pem");
    setenv("TARN_E2E_FOLDER", folder.c_str(), 1);

    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args(argv, argv + argc);
        args[0] = const_cast<char*>(program.c_str());
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (std::getenv("TARN_E2E_KEEP") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    } else {
        std::fprintf(stderr, "e2e folder kept: %s\n", folder.c_str());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Polls done() until it holds or timeout passes; never sleeps longer than one step.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The cloud emulator in EmulatorFolder(), started for one test and stopped by the fixture.
class Emulator {
public:
    ~Emulator() { Stop(); }

    bool Start(const std::string& extra_args = "") {
        std::error_code ignored;
        std::filesystem::remove_all(EmulatorFolder(), ignored);
        std::string command = Script() + " start --dir " + Quote(EmulatorFolder()) +
                              " --watch-pid " + std::to_string(getpid()) + " " + extra_args +
                              " >/dev/null";
        if (std::system(command.c_str()) != 0) {
            return false;
        }
        Json::Value state;
        std::string text = ReadFile(EmulatorFolder() + "/state.json");
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream stream(text);
        if (!Json::parseFromStream(builder, stream, &state, &errors)) {
            return false;
        }
        rest_port_ = state["rest_port"].asInt();
        cred_port_ = state["cred_port"].asInt();
        mqtt_port_ = state["mqtt_port"].asInt();
        mqtt_tls_port_ = state["mqtt_tls_port"].asInt();
        running_ = true;
        return true;
    }

    void Stop() {
        if (running_) {
            std::string command =
                Script() + " stop --dir " + Quote(EmulatorFolder()) + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "emulator stop failed\n");
            }
            running_ = false;
        }
    }

    // Runs one control command ("publish TG2C0001 kind=1 ..."); returns its JSON reply.
    Json::Value Ctl(const std::string& arguments) {
        std::string command =
            Script() + " ctl --dir " + Quote(EmulatorFolder()) + " " + arguments + " 2>&1";
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t count;
            while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                output.append(buffer, count);
            }
            pclose(pipe);
        }
        Json::Value reply;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream stream(output);
        if (!Json::parseFromStream(builder, stream, &reply, &errors)) {
            ADD_FAILURE() << "ctl " << arguments << " gave: " << output;
        }
        return reply;
    }

    int rest_port() const { return rest_port_; }
    int cred_port() const { return cred_port_; }
    int mqtt_port() const { return mqtt_port_; }
    int mqtt_tls_port() const { return mqtt_tls_port_; }

private:
    static std::string Script() {
        return std::string("/usr/bin/python3 ") + TARN_SOURCE_DIR +
               "/tools/emulator/tarn_emulator.py";
    }

    bool running_ = false;
    int rest_port_ = 0;
    int cred_port_ = 0;
    int mqtt_port_ = 0;
    int mqtt_tls_port_ = 0;
};

// Asks the emulator's credential endpoint for the MQTT password of user, as the library does.
inline std::string FetchMqttPassword(int cred_port, const std::string& user,
                                     const std::string& password, const std::string& devtype,
                                     const std::string& devid) {
    std::string script =
        "import json,ssl,sys,urllib.request\n"
        "ctx=ssl.create_default_context(cafile=sys.argv[1])\n"
        "body=json.dumps({'username':sys.argv[3],'password':sys.argv[4],"
        "'devices':[{'devtype':sys.argv[5],'devid':sys.argv[6]}]}).encode()\n"
        "req=urllib.request.Request('https://localhost:%s/v1/userLogin'%sys.argv[2],data=body,"
        "headers={'Content-Type':'application/json'})\n"
        "print(json.load(urllib.request.urlopen(req,context=ctx))['token'])\n";
    std::string command = "/usr/bin/python3 -c " + Quote(script) + " " +
                          Quote(EmulatorFolder() + "/ca.pem") + " " + std::to_string(cred_port) +
                          " " + Quote(user) + " " + Quote(password) + " " + Quote(devtype) + " " +
                          Quote(devid);
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
    }
    return output;
}

// Counts the lines of text that contain needle.
inline size_t CountLines(const std::string& text, const std::string& needle) {
    size_t count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// The part of the program's cloud.log written since it was made (the tests of one run share
// the file).
class LogTail {
public:
    LogTail() : start_(ReadFile(Folder() + "/cloud.log").size()) {}
    std::string Text() const {
        std::string log = ReadFile(Folder() + "/cloud.log");
        return log.size() > start_ ? log.substr(start_) : std::string();
    }
    size_t Lines(const std::string& needle) const { return CountLines(Text(), needle); }

private:
    size_t start_;
};

}  // namespace e2e

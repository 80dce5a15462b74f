// tcloud config: show or change config.ini beside the tcloud executable, the file the library
// reads its REST scheme ("protocol") and trusted CA file ("cafile") from.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "library.h"
#include "options.h"

namespace tcloud {
namespace {

const char kConfigHelp[] =
    "usage: tcloud config [--protocol P] [--cafile FILE]\n"
    "\n"
    "Shows, or with options changes, config.ini beside the tcloud executable. The library\n"
    "reads it from the folder of the program that loads it, section [TarnCloud]:\n"
    "  protocol   scheme of the REST requests: https (the default) or, for anything else\n"
    "             such as http, plain TCP\n"
    "  cafile     PEM file of the CA certificates that TLS trusts (default: the system's\n"
    "             bundle); tcloud stores it as an absolute path\n"
    "An empty value (--cafile=) removes the key. Other sections and keys are kept.\n"
    "\n"
    "Examples:\n"
    "  tcloud config\n"
    "  tcloud config --cafile ./ca.pem\n"
    "  tcloud config --protocol https --cafile=\n";

const char kSection[] = "TarnCloud";

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// "[name]" gives name; anything else gives "" with is_section false.
bool SectionName(const std::string& line, std::string* name) {
    const std::string trimmed = Trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
    *name = Trim(trimmed.substr(1, trimmed.size() - 2));
    return true;
}

bool KeyOf(const std::string& line, std::string* key, std::string* value) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    *key = Trim(line.substr(0, equals));
    *value = Trim(line.substr(equals + 1));
    return true;
}

struct IniFile {
    std::vector<std::string> lines;
    bool exists = false;
};

IniFile ReadIni(const std::string& path) {
    IniFile file;
    std::ifstream in(path);
    if (!in) return file;
    file.exists = true;
    std::string line;
    while (std::getline(in, line)) file.lines.push_back(line);
    return file;
}

// The key's value in our section, or false when it is not there.
bool Lookup(const IniFile& file, const std::string& key, std::string* value) {
    bool in_section = false;
    for (const std::string& line : file.lines) {
        std::string name;
        if (SectionName(line, &name)) {
            in_section = SameName(name, kSection);
            continue;
        }
        std::string found_key;
        if (in_section && KeyOf(line, &found_key, value) && SameName(found_key, key)) return true;
    }
    return false;
}

// Sets (or with an empty value removes) key in our section, adding the section if needed.
void Assign(IniFile* file, const std::string& key, const std::string& value) {
    std::vector<std::string> out;
    bool in_section = false;
    bool section_seen = false;
    bool written = false;
    auto finish_section = [&]() {
        if (in_section && !written && !value.empty()) {
            // Before the blank lines that close the section.
            size_t at = out.size();
            while (at > 0 && Trim(out[at - 1]).empty()) --at;
            out.insert(out.begin() + static_cast<long>(at), key + "=" + value);
            written = true;
        }
    };
    for (const std::string& line : file->lines) {
        std::string name;
        if (SectionName(line, &name)) {
            finish_section();
            in_section = SameName(name, kSection);
            section_seen = section_seen || in_section;
            out.push_back(line);
            continue;
        }
        std::string found_key;
        std::string found_value;
        if (in_section && KeyOf(line, &found_key, &found_value) && SameName(found_key, key)) {
            if (!written && !value.empty()) out.push_back(key + "=" + value);
            written = true;
            continue;
        }
        out.push_back(line);
    }
    finish_section();
    if (!section_seen && !value.empty()) {
        if (!out.empty() && !Trim(out.back()).empty()) out.push_back("");
        out.push_back(std::string("[") + kSection + "]");
        out.push_back(key + "=" + value);
    }
    file->lines = out;
}

bool WriteIni(const std::string& path, const IniFile& file) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        for (const std::string& line : file.lines) out << line << "\n";
        if (!out.flush()) return false;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int RunConfig(int argc, char** argv, int first) {
    CommandLine line;
    std::string error;
    if (!line.Parse(argc, argv, first, {{"help", false}, {"protocol", true}, {"cafile", true}},
                    &error)) {
        fprintf(stderr, "tcloud config: %s (tcloud config --help)\n", error.c_str());
        return kExitUsage;
    }
    if (line.Has("help")) {
        fprintf(g_output, "%s", kConfigHelp);
        return kExitOk;
    }
    if (!line.positional().empty()) {
        fprintf(stderr, "tcloud config: takes no arguments (tcloud config --help)\n");
        return kExitUsage;
    }
    const std::string folder = ExecutableFolder();
    if (folder.empty()) {
        fprintf(stderr, "tcloud config: cannot find the folder of the tcloud executable\n");
        return kExitFailure;
    }
    const std::string path = folder + "config.ini";
    IniFile file = ReadIni(path);

    if (line.Has("protocol") || line.Has("cafile")) {
        if (line.Has("protocol")) Assign(&file, "protocol", line.Value("protocol", nullptr, ""));
        if (line.Has("cafile")) {
            std::string cafile = line.Value("cafile", nullptr, "");
            if (!cafile.empty()) {
                char resolved[PATH_MAX];
                if (realpath(cafile.c_str(), resolved) == nullptr) {
                    fprintf(stderr, "tcloud config: no such CA file: %s\n", cafile.c_str());
                    return kExitFailure;
                }
                cafile = resolved;
            }
            Assign(&file, "cafile", cafile);
        }
        if (!WriteIni(path, file)) {
            fprintf(stderr, "tcloud config: cannot write %s\n", path.c_str());
            return kExitFailure;
        }
        file = ReadIni(path);
    }

    std::string protocol;
    std::string cafile;
    const bool has_protocol = Lookup(file, "protocol", &protocol);
    const bool has_cafile = Lookup(file, "cafile", &cafile);
    fprintf(g_output, "%s%s\n", path.c_str(), file.exists ? "" : " (absent: the defaults apply)");
    fprintf(g_output, "  protocol = %s\n",
            has_protocol ? (protocol.empty() ? "(empty: plain TCP)" : protocol.c_str())
                         : "https (default)");
    fprintf(g_output, "  cafile   = %s\n",
            has_cafile && !cafile.empty() ? cafile.c_str() : "(not set: the system's CA bundle)");
    fprintf(g_output, "  cloud.log: %scloud.log\n", folder.c_str());
    return kExitOk;
}

}  // namespace tcloud

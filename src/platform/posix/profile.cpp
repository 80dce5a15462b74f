#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/own_files.h"
#include "platform/platform.h"

namespace platform {
namespace {

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    // The cast matters: isspace is undefined for negative values, which bytes above 127 become
    // where char is signed.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool SameName(const std::string& a, const char* b) {
    size_t b_len = std::strlen(b);
    if (a.size() != b_len) {
        return false;
    }
    for (size_t i = 0; i < b_len; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

size_t Store(const std::string& value, char* out, size_t out_size) {
    // Needs out_size of at least 1, or the subtraction would wrap; ReadProfileString returns early
    // on 0. With out_size 4, "hello" is stored as "hel" and 3 is returned.
    size_t length = value.size() < out_size - 1 ? value.size() : out_size - 1;
    std::memcpy(out, value.data(), length);
    out[length] = '\0';
    return length;
}

}  // namespace

size_t ReadProfileString(const char* section, const char* key, const char* default_value, char* out,
                         size_t out_size, const char* file_path) {
    if (out == nullptr || out_size == 0) {
        return 0;
    }
    std::string fallback = default_value != nullptr ? default_value : "";
    if (section == nullptr || key == nullptr || file_path == nullptr) {
        return Store(fallback, out, out_size);
    }
    // The file is read as the library's own files are: never through a link (own_files.h).
    const std::string path = file_path;
    const size_t slash = path.rfind('/');
    OwnFolder folder(slash == std::string::npos ? "" : path.substr(0, slash + 1));
    std::string text;
    std::string reason;
    if (folder.ReadAll(path.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                       kMaxProfileBytes, &text, &reason) != OwnFileStatus::kOk) {
        return Store(fallback, out, out_size);
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);  // a UTF-8 byte order mark before the first line
    }
    bool in_section = false;
    bool found = false;
    std::string value;
    for (size_t start = 0; !found && start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == ';') {
            continue;
        }
        if (trimmed[0] == '[') {
            size_t close = trimmed.find(']');
            std::string name =
                Trim(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            in_section = SameName(name, section);
            continue;
        }
        if (!in_section) {
            continue;
        }
        size_t equals = trimmed.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        if (SameName(Trim(trimmed.substr(0, equals)), key)) {
            value = Trim(trimmed.substr(equals + 1));
            // The profile reader drops one pair of quotes around a value.
            if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                      (value.front() == '\'' && value.back() == '\''))) {
                value = value.substr(1, value.size() - 2);
            }
            found = true;
        }
    }
    return Store(found ? value : fallback, out, out_size);
}

std::string ProfileTextFault(const std::string& text) {
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
        return "is UTF-16 text, which is read here as UTF-8 only";
    }
    return ControlByteFault(text);
}

}  // namespace platform

/*
 * Looks up one INI value by reading the file from the start on each call, with no cache. Lines are
 * trimmed, a section header switches in_section on or off, and the first matching key inside a
 * matching section ends the scan. The value found, or else the default, leaves through Store,
 * which cuts it to the caller's buffer and terminates it.
 */
#include "platform/platform.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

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

size_t ReadProfileString(const char* section, const char* key, const char* default_value,
                         char* out, size_t out_size, const char* file_path) {
    if (out == nullptr || out_size == 0) {
        return 0;
    }
    std::string fallback = default_value != nullptr ? default_value : "";
    if (section == nullptr || key == nullptr || file_path == nullptr) {
        return Store(fallback, out, out_size);
    }
    FILE* file = std::fopen(file_path, "r");
    if (file == nullptr) {
        return Store(fallback, out, out_size);
    }
    std::string line;
    bool in_section = false;
    bool found = false;
    std::string value;
    int ch = 0;
    while (!found) {
        line.clear();
        while ((ch = std::fgetc(file)) != EOF && ch != '\n') {
            line.push_back(static_cast<char>(ch));
        }
        // Only an empty read at the end of the file stops the loop, so a last line without a line
        // feed is still parsed.
        if (ch == EOF && line.empty()) {
            break;
        }
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == ';') {
            continue;
        }
        if (trimmed[0] == '[') {
            size_t close = trimmed.find(']');
            std::string name = Trim(trimmed.substr(1, close == std::string::npos
                                                          ? std::string::npos
                                                          : close - 1));
            // Set anew at each header, so a section that appears twice is searched in both places.
            // For "[net]" the bracket is at 4 and substr(1, 3) gives "net"; without a closing
            // bracket the rest of the line is the name.
            in_section = SameName(name, section);
            continue;
        }
        if (!in_section) {
            continue;
        }
        // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
        size_t equals = trimmed.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        if (SameName(Trim(trimmed.substr(0, equals)), key)) {
            value = Trim(trimmed.substr(equals + 1));
            // The profile reader drops one pair of quotes around a value.
            if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                      (value.front() == '\'' && value.back() == '\''))) {
                // Runs after Trim, so blanks inside the quotes are kept. The size check above
                // leaves a lone quote character as it is.
                value = value.substr(1, value.size() - 2);
            }
            found = true;
        }
    }
    std::fclose(file);
    // found, not an empty value, decides: "key=" yields an empty string and not the default.
    return Store(found ? value : fallback, out, out_size);
}

}  // namespace platform

/*
 * Formats each report in a stack buffer and passes it on within the same call, so the text a sink
 * receives is valid only until that sink returns.
 */
#include "log/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/logger.h"

void iot_report_to(const iot_reporter* reporter, const char* level, const char* function, int line,
                   const char* format, ...) {
    char text[1024];
    int prefix = std::snprintf(text, sizeof text, "%s%s L#%d ", level, function, line);
    if (prefix < 0) {
        return;
    }
    // snprintf returns the length it wanted, so a prefix of 1,500 is held to 1,023, which leaves
    // vsnprintf one byte for the terminator.
    size_t used =
        static_cast<size_t>(prefix) < sizeof text ? static_cast<size_t>(prefix) : sizeof text - 1;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + used, sizeof text - used, format, arguments);
    va_end(arguments);
    if (reporter != nullptr && reporter->sink != nullptr) {
        reporter->sink(reporter->context, std::strcmp(level, "ERROR: ") == 0, text);
        return;
    }
    std::fprintf(stdout, "%s\n", text);
    std::fflush(stdout);
}

void iot_report_to_log(void*, bool error, const char* text) {
    int level = error ? Logger::kError : Logger::kInfo;
    for (const char* line = text; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        if (length > 0) {
            // The precision stops at the line feed, since line is not terminated there; a % in the
            // text stays plain.
            Logger::Instance().Print(level, "%.*s", static_cast<int>(length), line);
        }
        line += length;
        if (*line == '\n') {
            ++line;
        }
    }
}

void iot_report_nowhere(void*, bool, const char*) {}

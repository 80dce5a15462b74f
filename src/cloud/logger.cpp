#include "cloud/logger.h"

#include <cstdarg>
#include <cstring>

#include "platform/library_lifetime.h"
#include "platform/platform.h"
#include "tarncloud.h"

namespace {

constexpr long kMaxLogBytes = 50000000L;
constexpr size_t kMessageBuffer = 200;
constexpr size_t kMessageKept = 196;

}  // namespace

std::string FilesFolder() {
    char folder[1024];
    size_t length = platform::FilesFolder(folder, sizeof folder);
    return std::string(folder, length);
}

Logger& Logger::Instance() {
    // A function-local static is created exactly once, also under concurrent first calls,
    // and destroyed at unload.
    static Logger instance;
    return instance;
}

Logger::Logger() {
    // The folder ends in its separator already; the file name joins it directly.
    path_ = FilesFolder() + "cloud.log";
    file_ = std::fopen(path_.c_str(), "a+");
    if (file_ == nullptr) {
        platform::DebugOutput("[Err] The log file of tarncloud dll open failed! \n");
        return;
    }
    Print(kInfo, "================= Logging %s =================", TARN_LIBRARY_VERSION);
}

Logger::~Logger() {
    // When the process ends, the system has stopped the other threads first, perhaps one inside
    // Print with the lock held: waiting for it would hang the exit. Every line is flushed
    // already, and the C run-time closes the file itself.
    if (platform::ProcessExiting()) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ != nullptr) {
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
}

void Logger::Print(int level, const char* format, ...) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ == nullptr) {
        return;
    }
    std::fseek(file_, 0, SEEK_END);
    if (std::ftell(file_) > kMaxLogBytes) {
        std::fclose(file_);
        // The full file stays as cloud.log.1 (replacing an older one), so that the history up to
        // the limit survives; when it cannot be moved, opening it for writing empties it.
        std::string previous = path_ + ".1";
        std::remove(previous.c_str());
        std::rename(path_.c_str(), previous.c_str());
        file_ = std::fopen(path_.c_str(), "w");
        if (file_ == nullptr) {
            platform::DebugOutput("[Err] Clear the log file of tarncloud dll failed! \n");
            return;
        }
    }

    platform::LocalDateTime now = platform::LocalNow();
    unsigned fraction = platform::TickCountMillis() % 1000U;
    std::fprintf(file_, "[%04d-%02d-%02d %02d:%02d:%02d.%03u] ", now.year, now.month, now.day,
                 now.hour, now.minute, now.second, fraction);
    if (level == kError) {
        std::fputs("[ERR] ", file_);
    }

    char message[kMessageBuffer];
    message[0] = '\0';  // stays a valid text even if formatting fails
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, kMessageKept + 1, format, args);
    va_end(args);
    std::memcpy(message + kMessageKept, "...", 4);
    // The message goes out as text, never as a format again: a '%' in it stays a '%'.
    std::fputs(message, file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

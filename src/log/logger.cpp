#include "log/logger.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/library_lifetime.h"
#include "platform/platform.h"
#include "tarncloud.h"

namespace {

constexpr long kMaxLogBytes = 50000000L;
constexpr size_t kMessageBuffer = 200;
constexpr size_t kMessageKept = 196;
constexpr size_t kLineBuffer = 64 + 6 + kMessageBuffer + 1;  // prefix, tag, message, line feed
constexpr unsigned kLinesBetweenSizeReads = 1000;
// The first line after each opening, written whatever the detail.
constexpr const char kBanner[] = "================= Logging %s =================";

// Depth of the Logger::Batch scopes of this thread.
thread_local int t_batch_depth = 0;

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

Logger::Logger() : lines_since_size_read_(kLinesBetweenSizeReads) {
    // The folder ends in its separator already; the file name joins it directly.
    path_ = FilesFolder() + "cloud.log";
    file_ = std::fopen(path_.c_str(), "a+");
    if (file_ == nullptr) {
        platform::DebugOutput("[Err] The log file of tarncloud dll open failed! \n");
        return;
    }
    Print(kInfo, kBanner, TARN_LIBRARY_VERSION);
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

bool Logger::OverSizeLimit() {
    if (++lines_since_size_read_ >= kLinesBetweenSizeReads || size_ > kMaxLogBytes) {
        std::fseek(file_, 0, SEEK_END);
        size_ = std::ftell(file_);
        lines_since_size_read_ = 0;
    }
    return size_ > kMaxLogBytes;
}

void Logger::Flush() {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ != nullptr && unflushed_) {
        std::fflush(file_);
    }
    unflushed_ = false;
}

Logger::Batch::Batch() { ++t_batch_depth; }

Logger::Batch::~Batch() {
    if (--t_batch_depth == 0) {
        Logger::Instance().Flush();
    }
}

void Logger::SetDetail(Detail detail) { detail_.store(detail, std::memory_order_relaxed); }

bool Logger::Rotate() {
    std::fclose(file_);
    // The full file becomes generation 1 after the older ones each move one up (the oldest
    // goes), so that the history up to the limit survives; when it cannot be moved, opening it
    // for writing empties it.
    for (int generation = kGenerations - 1; generation >= 1; --generation) {
        std::string older = path_ + "." + std::to_string(generation + 1);
        std::string newer = path_ + "." + std::to_string(generation);
        std::remove(older.c_str());
        std::rename(newer.c_str(), older.c_str());
    }
    std::string previous = path_ + ".1";
    std::remove(previous.c_str());
    std::rename(path_.c_str(), previous.c_str());
    file_ = std::fopen(path_.c_str(), "w");
    if (file_ == nullptr) {
        platform::DebugOutput("[Err] Clear the log file of tarncloud dll failed! \n");
        return false;
    }
    size_ = 0;
    return true;
}

void Logger::Print(int level, const char* format, ...) {
    const Detail detail = detail_.load(std::memory_order_relaxed);
    if ((level == kTraffic && detail != Detail::kTraffic) ||
        (level != kError && detail == Detail::kErrors && format != kBanner)) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ == nullptr) {
        return;
    }
    if (OverSizeLimit() && !Rotate()) {
        return;
    }

    // The whole line is formed here and written with one call.
    char line[kLineBuffer];
    // Seconds and milliseconds of one reading of the wall clock, so that the time between two
    // lines reads true.
    platform::LocalDateTime now = platform::LocalNow();
    int prefix =
        std::snprintf(line, 64, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", now.year, now.month,
                      now.day, now.hour, now.minute, now.second, now.millisecond);
    size_t length = prefix > 0 ? std::min(static_cast<size_t>(prefix), static_cast<size_t>(63)) : 0;
    if (level == kError) {
        std::memcpy(line + length, "[ERR] ", 6);
        length += 6;
    }

    char* message = line + length;
    message[0] = '\0';  // stays a valid text even if formatting fails
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, kMessageKept + 1, format, args);
    va_end(args);
    std::memcpy(message + kMessageKept, "...", 4);
    // The message goes out as text, never as a format again: a '%' in it stays a '%'.
    length += std::strlen(message);
    line[length++] = '\n';
    std::fwrite(line, 1, length, file_);
    size_ += static_cast<long>(length);
    if (t_batch_depth == 0 || level == kError) {
        std::fflush(file_);
        unflushed_ = false;
    } else {
        unflushed_ = true;
    }
}

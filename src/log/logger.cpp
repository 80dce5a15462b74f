#include "log/logger.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/library_lifetime.h"
#include "platform/own_files.h"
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

Logger::Logger() : lines_since_size_read_(kLinesBetweenSizeReads) {}

Logger::~Logger() {
    // When the process ends, the system has stopped the other threads first, perhaps one inside
    // Print with the lock held: waiting for it would hang the exit. Every line is flushed
    // already, and the C run-time closes the file itself.
    if (platform::ProcessExiting()) {
        (void)folder_.release();
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ != nullptr) {
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
}

void Logger::Notice(const std::string& text) const {
    FILE* stream = notices_ == Notices::kStandardOutput  ? stdout
                   : notices_ == Notices::kStandardError ? stderr
                                                         : nullptr;
    if (stream != nullptr) {
        std::fprintf(stream, "%s\n", text.c_str());
        std::fflush(stream);
    }
}

FILE* Logger::OpenLog(bool create_new, bool* refused) {
    platform::OwnFileStatus status = platform::OwnFileStatus::kFailed;
    std::string reason;
    FILE* file = nullptr;
    if (create_new) {
        // Only where nothing has the name: a name put there since the rename is refused.
        file = folder_->CreateForAppend("cloud.log", &status, &reason);
        if (file == nullptr && status == platform::OwnFileStatus::kTaken) {
            // Another process that shares the folder may have started a new one itself.
            file = folder_->OpenForAppend("cloud.log", &status, &reason);
        }
    } else {
        file = folder_->OpenForAppend("cloud.log", &status, &reason);
    }
    *refused = file == nullptr && platform::Planted(status);
    if (*refused) {
        Notice("TarnCloud: " + path_ + " " + reason +
               ", which the library does not write through: it carries on without cloud.log");
    }
    return file;
}

bool Logger::EnsureOpen() {
    if (opened_) {
        return file_ != nullptr;
    }
    opened_ = true;
    // The folder ends in its separator already; the file name joins it directly.
    folder_ = std::make_unique<platform::OwnFolder>(FilesFolder());
    path_ = folder_->path() + "cloud.log";
    bool refused = false;
    file_ = OpenLog(false, &refused);
    if (file_ == nullptr) {
        if (!refused) {
            platform::DebugOutput("[Err] The log file of tarncloud dll open failed! \n");
        }
        return false;
    }
    WriteFormatted(kInfo, kBanner, TARN_LIBRARY_VERSION);
    return file_ != nullptr;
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

void Logger::Configure(const Options& options) {
    detail_.store(options.detail, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(lock_);
    notices_ = options.notices;
    EnsureOpen();
}

bool Logger::Rotate() {
    std::fflush(file_);
    if (!folder_->Holds("cloud.log", file_)) {
        // The name no longer leads to this file: another process sharing the folder moved it
        // on, or something was put in its place. Whatever has the name now is taken under the
        // same rules, and nothing is moved.
        std::fclose(file_);
        bool refused = false;
        file_ = OpenLog(false, &refused);
        lines_since_size_read_ = kLinesBetweenSizeReads;
        return file_ != nullptr && !OverSizeLimit();
    }
    // The full file becomes generation 1 after the older ones each move one up (the oldest
    // goes), so that the history up to the limit survives. Only generations that are plain
    // files of this user's move; a name that is anything else stays where it is (and is
    // replaced, never followed, when one moves onto it).
    for (int generation = kGenerations - 1; generation >= 1; --generation) {
        std::string newer = "cloud.log." + std::to_string(generation);
        if (folder_->Check(newer.c_str()) == platform::OwnFileStatus::kOk) {
            folder_->Rename(newer.c_str(), ("cloud.log." + std::to_string(generation + 1)).c_str());
        }
    }
    bool refused = false;
    if (folder_->Rename("cloud.log", "cloud.log.1")) {
        std::fclose(file_);
        file_ = OpenLog(true, &refused);
    } else if (!platform::OwnFolder::Truncate(file_)) {
        // It can be neither moved nor emptied: it is left as it is, and so is the log.
        std::fclose(file_);
        file_ = nullptr;
    }
    if (file_ == nullptr) {
        if (!refused) {
            platform::DebugOutput("[Err] Clear the log file of tarncloud dll failed! \n");
        }
        return false;
    }
    size_ = 0;
    return true;
}

void Logger::Print(int level, const char* format, ...) {
    const Detail detail = detail_.load(std::memory_order_relaxed);
    if ((level == kTraffic && detail != Detail::kTraffic) ||
        (level != kError && detail == Detail::kErrors)) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!EnsureOpen()) {
        return;
    }
    va_list args;
    va_start(args, format);
    WriteLine(level, format, args);
    va_end(args);
}

void Logger::WriteFormatted(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(level, format, args);
    va_end(args);
}

void Logger::WriteLine(int level, const char* format, va_list args) {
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
    std::vsnprintf(message, kMessageKept + 1, format, args);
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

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
constexpr size_t kMessageKept = 196;
// prefix, tag, message, line feed
constexpr size_t kLineBuffer = 64 + 6 + Logger::kMessageBuffer + 1;
constexpr unsigned kLinesBetweenSizeReads = 1000;
// The first line after each opening, written whatever the detail.
constexpr const char kBanner[] = "================= Logging %s =================";

// Depth of the Logger::Batch scopes of this thread.
thread_local int t_batch_depth = 0;

bool Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence (two to four bytes) that begins text, or 0 when it is
// none (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t Utf8Sequence(const unsigned char* text, size_t length, uint32_t* code_point) {
    const unsigned char lead = text[0];
    size_t count = 0;
    uint32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (length < count) {
        return 0;
    }
    uint32_t value = lead & (0x7F >> count);
    for (size_t i = 1; i < count; ++i) {
        if (!Continuation(text[i])) {
            return 0;
        }
        value = (value << 6) | (text[i] & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *code_point = value;
    return count;
}

// A code point that must not stand in a line as it is: the C1 controls (U+0085 among them, a
// line end to some readers) and the line and paragraph separators.
bool Unprintable(uint32_t code_point) {
    return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 ||
           code_point == 0x2029;
}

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

size_t Logger::FormatMessage(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = FormatMessageList(out, format, args);
    va_end(args);
    return length;
}

size_t Logger::FormatMessageList(char* out, const char* format, va_list args) {
    char raw[kMessageKept + 1];
    int formatted = std::vsnprintf(raw, sizeof raw, format, args);
    if (formatted < 0) {
        formatted = 0;  // stays a valid text even if formatting fails
    }
    const auto* text = reinterpret_cast<const unsigned char*>(raw);
    size_t raw_length = std::min(static_cast<size_t>(formatted), kMessageKept);
    bool cut = static_cast<size_t>(formatted) >= kMessageKept;
    if (cut) {
        // A character the cut went through is dropped whole, not shown as broken bytes.
        size_t start = raw_length;
        while (start > 0 && raw_length - start < 3 && Continuation(text[start - 1])) {
            --start;
        }
        uint32_t code_point = 0;
        if (start > 0 && text[start - 1] >= 0xC2 &&
            Utf8Sequence(text + start - 1, raw_length - start + 1, &code_point) == 0) {
            raw_length = start - 1;
        }
    }
    static const char kHex[] = "0123456789ABCDEF";
    size_t used = 0;
    for (size_t at = 0; at < raw_length;) {
        uint32_t code_point = 0;
        size_t sequence =
            text[at] >= 0x80 ? Utf8Sequence(text + at, raw_length - at, &code_point) : 1;
        const bool plain = text[at] >= 0x80 ? sequence > 0 && !Unprintable(code_point)
                                            : text[at] >= 0x20 && text[at] != 0x7F;
        if (sequence == 0) {
            sequence = 1;  // one byte that is no UTF-8, escaped on its own
        }
        const size_t needed = plain ? sequence : 4 * sequence;
        if (used + needed > kMessageKept) {
            cut = true;
            break;
        }
        for (size_t i = 0; i < sequence; ++i) {
            if (plain) {
                out[used++] = raw[at + i];
            } else {
                out[used++] = '\\';
                out[used++] = 'x';
                out[used++] = kHex[text[at + i] >> 4];
                out[used++] = kHex[text[at + i] & 0x0F];
            }
        }
        at += sequence;
    }
    if (cut) {
        std::memcpy(out + used, "...", 3);
        used += 3;
    }
    out[used] = '\0';
    return used;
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

    // The message goes out as text, never as a format again: a '%' in it stays a '%'.
    length += FormatMessageList(line + length, format, args);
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

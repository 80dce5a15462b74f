// cloud.log in the library's files folder (beside the host's executable): one process-wide
// Logger, one line per Print, each line written, size-checked and flushed as one unit. The log
// and its generations are opened and moved as platform/own_files.h says: never through a link
// or another name put in the folder, new files for the user alone.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class OwnFolder;
}

#if defined(__GNUC__)
#define TARN_PRINTF_FORMAT(fmt_index, args_index) \
    __attribute__((format(printf, fmt_index, args_index)))
#else
#define TARN_PRINTF_FORMAT(fmt_index, args_index)
#endif

// Folder of config.ini and cloud.log, ending in the path separator: the executable's folder,
// or the one TARNCLOUD_HOME names (platform::FilesFolder).
std::string FilesFolder();

class Logger {
public:
    // kTraffic is an information line about one message or one package (a message received, a
    // publish, a package's frames dealt with): written only with log=traffic. Any other level
    // is written like kInfo.
    enum Level { kInfo = 0, kError = 1, kTraffic = 2 };

    // How much of it config.ini's log= keeps: every line (traffic, the default), all but the
    // traffic lines (session: connects, subscriptions, errors), or the error lines alone
    // (errors). The banner that marks each opening is written in every mode.
    enum class Detail { kTraffic, kSession, kErrors };

    // The older generations kept beside cloud.log: cloud.log.1 (the newest) to cloud.log.5.
    static constexpr int kGenerations = 5;

    // Where the Logger says that it refused cloud.log (a link or another user's file at its
    // name), once, before it carries on without a log: where the transport's diagnostics go,
    // on standard error when they go to the log itself.
    enum class Notices { kStandardOutput, kStandardError, kNowhere };

    struct Options {
        Detail detail = Detail::kTraffic;
        Notices notices = Notices::kStandardOutput;
    };

    static Logger& Instance();

    // What config.ini asks of the log, set by the session's owner before its first line; the
    // file is opened now if it is not open yet. Until then every line is written, and the first
    // line opens it.
    void Configure(const Options& options);
    // How much is written now.
    Detail detail() const { return detail_.load(); }

    // The message part of a line as Print writes it, into out (kMessageBuffer bytes): formatted,
    // then every byte that is no printable text written as \xNN (control bytes and DEL, the C1
    // controls and the line and paragraph separators, bytes that are not valid UTF-8), so that a
    // text from outside (a reply, a topic, a device's name) never makes a line of its own; cut
    // at 196 bytes with "..." behind when it is longer. Returns its length, at most 199.
    //   FormatMessage(out, "name %s", "a\nb\xff") gives "name a\x0Ab\xFF".
    static constexpr size_t kMessageBuffer = 200;
    static size_t FormatMessage(char* out, const char* format, ...) TARN_PRINTF_FORMAT(2, 3);
    static size_t FormatMessageList(char* out, const char* format, va_list args);

    // Writes one line: timestamp prefix, "[ERR] " for level 1, the message as FormatMessage
    // makes it, line feed; nothing for a level the detail leaves out.
    // A file already past 50,000,000 bytes first becomes cloud.log.1 (the older generations
    // move one up, cloud.log.5 goes) and cloud.log starts again, empty. The line is on disk
    // when Print returns, unless the calling thread is inside a Batch (then when the Batch
    // ends; an error line goes at once all the same).
    void Print(int level, const char* format, ...) TARN_PRINTF_FORMAT(3, 4);

    // The lines a thread writes while one of these lives go to disk together when it ends: the
    // service thread's yields write two lines per package, one flush each would cost more than
    // the package's records.
    class Batch {
    public:
        Batch();
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
    };

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();
    ~Logger();

    // With the lock held: opens cloud.log on the first call (and writes the banner). False when
    // there is no file to write to.
    bool EnsureOpen();
    // With the lock held: writes one formatted line.
    void WriteLine(int level, const char* format, va_list args);
    void WriteFormatted(int level, const char* format, ...) TARN_PRINTF_FORMAT(3, 4);
    // Says text where the notices go.
    void Notice(const std::string& text) const;
    // Opens cloud.log, creating it when it is missing (with create_new only where nothing has
    // the name). Null when it cannot; *refused when something planted there was refused, which
    // it has said.
    FILE* OpenLog(bool create_new, bool* refused);

    // The file's size as the size limit sees it: counted as lines go out, read from the file
    // again every so many lines (another process may write to it too) and before it is cut.
    bool OverSizeLimit();
    // Moves the full file to generation 1 and starts cloud.log again (emptied in place when it
    // cannot be moved). False when no file is open afterwards.
    bool Rotate();
    void Flush();

    std::mutex lock_;
    bool opened_ = false;  // the open was tried; file_ stays null when it failed
    std::unique_ptr<platform::OwnFolder> folder_;
    FILE* file_ = nullptr;
    std::string path_;
    Notices notices_ = Notices::kStandardOutput;
    long size_ = 0;
    unsigned lines_since_size_read_;
    bool unflushed_ = false;
    std::atomic<Detail> detail_{Detail::kTraffic};
};

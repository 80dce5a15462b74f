// cloud.log in the library's files folder (beside the host's executable): one process-wide
// Logger, one line per Print, each line written, size-checked and flushed as one unit.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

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

    static Logger& Instance();

    // How much is written from now on. The session's owner sets it from config.ini before its
    // first line; until then every line is written.
    void SetDetail(Detail detail);
    Detail detail() const { return detail_.load(); }

    // Writes one line: timestamp prefix, "[ERR] " for level 1, the formatted message (cut at
    // 196 characters followed by "..."), line feed; nothing for a level the detail leaves out.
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

    // The file's size as the size limit sees it: counted as lines go out, read from the file
    // again every so many lines (another process may write to it too) and before it is cut.
    bool OverSizeLimit();
    // Moves the full file to generation 1 and starts cloud.log again (emptied in place when it
    // cannot be moved). False when no file is open afterwards.
    bool Rotate();
    void Flush();

    std::mutex lock_;
    FILE* file_ = nullptr;
    std::string path_;
    long size_ = 0;
    unsigned lines_since_size_read_;
    bool unflushed_ = false;
    std::atomic<Detail> detail_{Detail::kTraffic};
};

// cloud.log in the library's files folder (beside the host's executable): one process-wide
// Logger, one line per Print, each line written, size-checked and flushed as one unit.
#pragma once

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
    enum Level { kInfo = 0, kError = 1 };

    static Logger& Instance();

    // Writes one line: timestamp prefix, "[ERR] " for level 1, the formatted message (cut at
    // 196 characters followed by "..."), line feed. A file already past 50,000,000 bytes is
    // first moved to cloud.log.1 (one generation) and cloud.log starts again, empty. The line
    // is on disk when Print returns, unless the calling thread is inside a Batch (then when
    // the Batch ends; an error line goes at once all the same).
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
    void Flush();

    std::mutex lock_;
    FILE* file_ = nullptr;
    std::string path_;
    long size_ = 0;
    unsigned lines_since_size_read_;
    bool unflushed_ = false;
};

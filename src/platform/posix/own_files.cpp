#include "platform/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// What fstat found, as a status: a plain file of this user's (or root's) with one name is kOk.
OwnFileStatus Judge(const struct stat& info, std::string* reason) {
    if (S_ISLNK(info.st_mode)) {
        *reason = "is a symbolic link";
        return OwnFileStatus::kLink;
    }
    if (!S_ISREG(info.st_mode)) {
        *reason = S_ISDIR(info.st_mode) ? "is a folder" : "is not a plain file";
        return OwnFileStatus::kNotAFile;
    }
    if (info.st_nlink != 1) {
        *reason = "has other names too (a hard link)";
        return OwnFileStatus::kLinked;
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        *reason = "belongs to another user";
        return OwnFileStatus::kForeign;
    }
    return OwnFileStatus::kOk;
}

OwnFileStatus FromErrno(int error, std::string* reason) {
    switch (error) {
        case ENOENT:
            *reason = "does not exist";
            return OwnFileStatus::kMissing;
        case EEXIST:
            *reason = "exists already";
            return OwnFileStatus::kTaken;
        case ELOOP:
        case EMLINK:  // what some systems give O_NOFOLLOW at a link
            *reason = "is a symbolic link";
            return OwnFileStatus::kLink;
        case EISDIR:
            *reason = "is a folder";
            return OwnFileStatus::kNotAFile;
        case ENXIO:  // a FIFO without a reader, a device without its driver
            *reason = "is not a plain file";
            return OwnFileStatus::kNotAFile;
        default:
            *reason = std::strerror(error);
            return OwnFileStatus::kFailed;
    }
}

// Opens name in the folder without following a link and without waiting on a FIFO, and keeps
// it only when Judge takes it. -1 on refusal, with *status and *reason.
int OpenChecked(int folder, const char* name, int flags, OwnFileStatus* status,
                std::string* reason) {
    int descriptor = openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        *status = FromErrno(errno, reason);
        return -1;
    }
    struct stat info {};
    *status = fstat(descriptor, &info) == 0 ? Judge(info, reason) : FromErrno(errno, reason);
    if (*status != OwnFileStatus::kOk) {
        close(descriptor);
        return -1;
    }
    // Plain files do not block; reads and writes go on as usual.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

FILE* StreamFor(int descriptor, OwnFileStatus* status, std::string* reason) {
    if (descriptor < 0) {
        return nullptr;
    }
    FILE* file = fdopen(descriptor, "a");
    if (file == nullptr) {
        *status = FromErrno(errno, reason);
        close(descriptor);
    }
    return file;
}

}  // namespace

OwnFolder::OwnFolder(const std::string& folder) : path_(folder) {
    // The folder itself is the host's choice and may be reached through links; what lies in
    // it is not.
    descriptor_ = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

OwnFolder::~OwnFolder() {
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

bool OwnFolder::IsOpen() const { return descriptor_ >= 0; }

FILE* OwnFolder::OpenForAppend(const char* name, OwnFileStatus* status, std::string* reason) {
    *status = OwnFileStatus::kFailed;
    *reason = "its folder cannot be opened";
    if (descriptor_ < 0) {
        return nullptr;
    }
    return StreamFor(OpenChecked(descriptor_, name, O_WRONLY | O_APPEND | O_CREAT, status, reason),
                     status, reason);
}

FILE* OwnFolder::CreateForAppend(const char* name, OwnFileStatus* status, std::string* reason) {
    *status = OwnFileStatus::kFailed;
    *reason = "its folder cannot be opened";
    if (descriptor_ < 0) {
        return nullptr;
    }
    return StreamFor(
        OpenChecked(descriptor_, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, status, reason),
        status, reason);
}

OwnFileStatus OwnFolder::ReadAll(const char* name, size_t max_bytes, std::string* text,
                                 std::string* reason) {
    text->clear();
    *reason = "its folder cannot be opened";
    if (descriptor_ < 0) {
        return OwnFileStatus::kFailed;
    }
    OwnFileStatus status = OwnFileStatus::kFailed;
    int descriptor = OpenChecked(descriptor_, name, O_RDONLY, &status, reason);
    if (descriptor < 0) {
        return status;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            status = FromErrno(errno, reason);
            break;
        }
        if (got == 0) {
            break;
        }
        if (text->size() + static_cast<size_t>(got) > max_bytes) {
            *reason = "is larger than " + std::to_string(max_bytes) + " bytes";
            status = OwnFileStatus::kTooLarge;
            break;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
    close(descriptor);
    if (status != OwnFileStatus::kOk) {
        text->clear();
    }
    return status;
}

OwnFileStatus OwnFolder::Check(const char* name) {
    std::string reason;
    if (descriptor_ < 0) {
        return OwnFileStatus::kFailed;
    }
    struct stat info {};
    if (fstatat(descriptor_, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return FromErrno(errno, &reason);
    }
    return Judge(info, &reason);
}

bool OwnFolder::Holds(const char* name, FILE* file) {
    struct stat named {};
    struct stat open_file {};
    return descriptor_ >= 0 && file != nullptr &&
           fstatat(descriptor_, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fileno(file), &open_file) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

bool OwnFolder::Rename(const char* from, const char* to) {
    return descriptor_ >= 0 && renameat(descriptor_, from, descriptor_, to) == 0;
}

bool OwnFolder::Truncate(FILE* file) {
    return file != nullptr && std::fflush(file) == 0 && ftruncate(fileno(file), 0) == 0;
}

}  // namespace platform

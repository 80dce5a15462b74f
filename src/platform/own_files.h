// The library's own files in its files folder (cloud.log, its older generations, config.ini),
// opened so that no link and no name someone else put in the folder is ever followed. The
// folder may be one that other users can write to (a program's folder), so a name in it proves
// nothing about the file behind it:
//   - a file is opened without following a link at its name, and taken only when it is a plain
//     file with this one name (no hard link to somebody else's file), owned by this process's
//     user or by the administrator (root); a FIFO or a device cannot hold up the open;
//   - a new file is created readable and writable by its owner alone, and only where nothing has
//     the name yet, so a name planted in between is refused, never followed;
//   - a rename moves names within the folder (a link there is moved itself, never its target),
//     and the log moves only names this layer checked.
// POSIX works through a descriptor of the folder (openat with O_NOFOLLOW | O_EXCL, fstatat,
// renameat), created files 0600. Windows opens with FILE_FLAG_OPEN_REPARSE_POINT and refuses a
// reparse point (a symbolic link or junction) or a file with more than one name, creates with
// CREATE_NEW and a DACL that grants the user alone, renames with MoveFileEx (which moves a link,
// never its target) and by full path: it has no folder descriptor, and it does not check the
// owner (the folder's permissions decide who may plant a file there).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

enum class OwnFileStatus {
    kOk,
    kMissing,   // nothing has that name
    kTaken,     // something has the name a new file was to take
    kLink,      // a symbolic link (on Windows any reparse point) has the name
    kLinked,    // a plain file that has other names too (a hard link)
    kForeign,   // a plain file of another user
    kNotAFile,  // a folder, a FIFO, a device
    kTooLarge,  // larger than the reader takes
    kFailed,    // the system refused (permissions, I/O): the reason says why
};

// What a refusal means for the log: a link, a file with other names or another user's file at
// the name is something planted; a missing file, a folder or a permission is a plain failure.
inline bool Planted(OwnFileStatus status) {
    return status == OwnFileStatus::kLink || status == OwnFileStatus::kLinked ||
           status == OwnFileStatus::kForeign;
}

// The files of one folder. Every name is a bare file name inside it.
class OwnFolder {
public:
    // folder ends in its separator, as FilesFolder gives it; empty is the working folder.
    explicit OwnFolder(const std::string& folder);
    ~OwnFolder();
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;

    // False when the folder could not be opened (then every call fails).
    bool IsOpen() const;
    const std::string& path() const { return path_; }

    // Opens name for appending, creating it when it is missing; null on refusal or failure,
    // with *status and, in *reason, the words for it ("is a symbolic link"). The stream is in
    // append mode ("a"), text mode on Windows.
    FILE* OpenForAppend(const char* name, OwnFileStatus* status, std::string* reason);
    // The same for a name that must be new: kTaken when anything has it.
    FILE* CreateForAppend(const char* name, OwnFileStatus* status, std::string* reason);
    // Reads name whole into *text; kTooLarge when it holds more than max_bytes.
    OwnFileStatus ReadAll(const char* name, size_t max_bytes, std::string* text,
                          std::string* reason);
    // What name is, without opening it: kOk for a plain file of this user's with one name.
    OwnFileStatus Check(const char* name);
    // True when name is the very file that file has open (nothing was put in its place).
    bool Holds(const char* name, FILE* file);
    // Moves from to to, replacing what to names; true when it moved.
    bool Rename(const char* from, const char* to);
    // Empties the file that file has open, in place (through the stream, not by name).
    static bool Truncate(FILE* file);

private:
    std::string path_;
#if defined(_WIN32)
    bool open_ = false;
#else
    int descriptor_ = -1;
#endif
};

}  // namespace platform

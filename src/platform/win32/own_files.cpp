#include "platform/own_files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <memory>
#include <vector>

namespace platform {
namespace {

std::string SystemReason(DWORD error) {
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        text[--length] = '\0';
    }
    return length > 0 ? std::string(text, length) : "system error " + std::to_string(error);
}

OwnFileStatus FromError(DWORD error, const std::string& path, std::string* reason) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            *reason = "does not exist";
            return OwnFileStatus::kMissing;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            *reason = "exists already";
            return OwnFileStatus::kTaken;
        case ERROR_ACCESS_DENIED: {
            // Also what a folder gives a request to write to it.
            DWORD attributes = GetFileAttributesA(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                *reason = "is a folder";
                return OwnFileStatus::kNotAFile;
            }
            break;
        }
        default:
            break;
    }
    *reason = SystemReason(error);
    return OwnFileStatus::kFailed;
}

// What the open handle is: a plain disk file with this one name is kOk. A reparse point is only
// ever seen here because every open asks for the point itself, not for its target.
OwnFileStatus Judge(HANDLE handle, std::string* reason) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
        *reason = "is not a plain file";
        return OwnFileStatus::kNotAFile;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *reason = "is a symbolic link (a reparse point)";
        return OwnFileStatus::kLink;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *reason = "is a folder";
        return OwnFileStatus::kNotAFile;
    }
    if (info.nNumberOfLinks != 1) {
        *reason = "has other names too (a hard link)";
        return OwnFileStatus::kLinked;
    }
    return OwnFileStatus::kOk;
}

// A security descriptor whose DACL grants this process's user alone, and inherits nothing from
// the folder: what a new file of the library's gets. Null when it cannot be made (the file then
// takes the folder's inherited permissions).
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        bool have_user =
            size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!have_user) {
            return;
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ready_ = true;
    }
    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

// Opens path as access asks, the reparse point itself when there is one, and keeps it only when
// Judge takes it. INVALID_HANDLE_VALUE on refusal, with *status and *reason. Every share mode,
// delete too, so that the log can be renamed while it is open.
HANDLE OpenChecked(const std::string& path, DWORD access, DWORD disposition, OwnFileStatus* status,
                   std::string* reason) {
    OwnerOnly owner_only;
    HANDLE handle =
        CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    disposition == OPEN_EXISTING ? nullptr : owner_only.attributes(), disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *status = FromError(GetLastError(), path, reason);
        return INVALID_HANDLE_VALUE;
    }
    *status = Judge(handle, reason);
    // The name itself, once more: a system that opened what a link leads to after all still
    // shows the link at the name.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (*status == OwnFileStatus::kOk && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *reason = "is a symbolic link (a reparse point)";
        *status = OwnFileStatus::kLink;
    }
    if (*status != OwnFileStatus::kOk) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

FILE* StreamFor(HANDLE handle, OwnFileStatus* status, std::string* reason) {
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // Text mode, as the log was always written on Windows (CR LF line ends).
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_TEXT);
    if (descriptor < 0) {
        CloseHandle(handle);
        *status = OwnFileStatus::kFailed;
        *reason = "cannot be handed to the C run-time";
        return nullptr;
    }
    FILE* file = _fdopen(descriptor, "a");
    if (file == nullptr) {
        _close(descriptor);
        *status = OwnFileStatus::kFailed;
        *reason = "cannot be handed to the C run-time";
    }
    return file;
}

// Two handles of files in one folder, and so on one volume: the same file when their file
// indexes agree. (The volume's serial number is not compared: Wine reports 0 for a handle whose
// file was renamed.)
bool SameFile(HANDLE first, HANDLE second) {
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return GetFileInformationByHandle(first, &a) && GetFileInformationByHandle(second, &b) &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

OwnFolder::OwnFolder(const std::string& folder) : path_(folder) {
    if (folder.empty()) {
        open_ = true;  // the working folder
        return;
    }
    DWORD attributes = GetFileAttributesA(folder.c_str());
    open_ = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

OwnFolder::~OwnFolder() = default;

bool OwnFolder::IsOpen() const { return open_; }

FILE* OwnFolder::OpenForAppend(const char* name, OwnFileStatus* status, std::string* reason) {
    *status = OwnFileStatus::kFailed;
    *reason = "its folder cannot be opened";
    if (!open_) {
        return nullptr;
    }
    return StreamFor(OpenChecked(path_ + name, GENERIC_WRITE, OPEN_ALWAYS, status, reason), status,
                     reason);
}

FILE* OwnFolder::CreateForAppend(const char* name, OwnFileStatus* status, std::string* reason) {
    *status = OwnFileStatus::kFailed;
    *reason = "its folder cannot be opened";
    if (!open_) {
        return nullptr;
    }
    return StreamFor(OpenChecked(path_ + name, GENERIC_WRITE, CREATE_NEW, status, reason), status,
                     reason);
}

OwnFileStatus OwnFolder::ReadAll(const char* name, size_t max_bytes, std::string* text,
                                 std::string* reason) {
    text->clear();
    *reason = "its folder cannot be opened";
    if (!open_) {
        return OwnFileStatus::kFailed;
    }
    OwnFileStatus status = OwnFileStatus::kFailed;
    HANDLE handle = OpenChecked(path_ + name, GENERIC_READ, OPEN_EXISTING, &status, reason);
    if (handle == INVALID_HANDLE_VALUE) {
        return status;
    }
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
            status = FromError(GetLastError(), path_ + name, reason);
            break;
        }
        if (got == 0) {
            break;
        }
        if (text->size() + got > max_bytes) {
            *reason = "is larger than " + std::to_string(max_bytes) + " bytes";
            status = OwnFileStatus::kTooLarge;
            break;
        }
        text->append(buffer, got);
    }
    CloseHandle(handle);
    if (status != OwnFileStatus::kOk) {
        text->clear();
    }
    return status;
}

OwnFileStatus OwnFolder::Check(const char* name) {
    std::string reason;
    if (!open_) {
        return OwnFileStatus::kFailed;
    }
    OwnFileStatus status = OwnFileStatus::kFailed;
    HANDLE handle =
        OpenChecked(path_ + name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, &status, &reason);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    return status;
}

bool OwnFolder::Holds(const char* name, FILE* file) {
    if (!open_ || file == nullptr) {
        return false;
    }
    OwnFileStatus status = OwnFileStatus::kFailed;
    std::string reason;
    HANDLE named = OpenChecked(path_ + name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, &status, &reason);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    HANDLE open_file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    bool same = open_file != INVALID_HANDLE_VALUE && SameFile(named, open_file);
    CloseHandle(named);
    return same;
}

bool OwnFolder::Rename(const char* from, const char* to) {
    return open_ && MoveFileExA((path_ + from).c_str(), (path_ + to).c_str(),
                                MOVEFILE_REPLACE_EXISTING) != 0;
}

bool OwnFolder::Truncate(FILE* file) {
    if (file == nullptr || std::fflush(file) != 0) {
        return false;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    LARGE_INTEGER start{};
    return handle != INVALID_HANDLE_VALUE && SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) &&
           SetEndOfFile(handle);
}

}  // namespace platform

/*
 * Finds config.ini, reads it into lines, changes single keys in its [TarnCloud] section and
 * replaces the file as a whole. An edit runs from ReadIni through LookupKey and AssignKey, which
 * work on the lines in memory, to WriteIni, which puts a new file in place of the old. A file that
 * ReadIni finds fault with is left untouched by the callers here. KeyForOneRead makes such an edit
 * for a short time: Set, the library's reading and Restore belong in that order, with a ConfigLock
 * held throughout.
 */
#include "config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "library.h"

namespace tcloud {
namespace {

// Compared without regard to case when reading, but written in this spelling when AssignKey has to
// add the section.
const char kSection[] = "TarnCloud";
// The largest file the library reads as its settings.
const size_t kMaxIniBytes = 1 << 20;

// Why text is no settings file, in the library's words; empty when it is one.
std::string TextFault(const std::string& text) {
    // The two byte orders of a UTF-16 mark. This comes before the byte check so that such a file
    // gets the more telling message instead of one about its zero bytes.
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0)
        return "is UTF-16 text, which is read here as UTF-8 only";
    for (size_t offset = 0; offset < text.size(); ++offset) {
        // Unsigned, because a plain char may be negative and would then count as below 0x20. Bytes
        // from 0x80 up pass, so UTF-8 text and its byte order mark are accepted.
        const unsigned char byte = static_cast<unsigned char>(text[offset]);
        if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F) {
            char fault[96];
            snprintf(fault, sizeof fault, "holds a byte that is no text (0x%02X at offset %zu)",
                     byte, offset);
            return fault;
        }
    }
    return "";
}

// Carriage returns count as blanks here, so files with CRLF line ends parse the same. The stored
// lines keep theirs and are written back with them.
std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for negative values other than EOF.
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// "[name]" gives name; anything else gives false.
bool SectionName(const std::string& line, std::string* name) {
    const std::string trimmed = Trim(line);
    // The length check comes first because front and back may not be called on an empty string.
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
    *name = Trim(trimmed.substr(1, trimmed.size() - 2));
    return true;
}

// Splits at the first '=', so a value may contain more of them. Comment marks get no special
// treatment: "#diagnostics=log" gives the key "#diagnostics", which matches no real key.
bool KeyOf(const std::string& line, std::string* key, std::string* value) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    *key = Trim(line.substr(0, equals));
    *value = Trim(line.substr(equals + 1));
    return true;
}

}  // namespace

std::string FilesFolder() {
    const char* home = getenv("TARNCLOUD_HOME");
    if (home != nullptr && home[0] != '\0') {
        std::string folder = home;
        if (folder.back() != '/') folder += '/';
        return folder;
    }
    return ExecutableFolder();
}

IniFile ReadIni(const std::string& path) {
    IniFile file;
    // O_NOFOLLOW makes a link in the last part of the path fail with ELOOP. O_NONBLOCK keeps the
    // open from hanging on a named pipe without a writer, so the type check below gets to refuse
    // it.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        // An absent file is no fault: it comes back empty, and the callers that set a key go on to
        // create it.
        if (errno == ENOENT) return file;
        file.exists = true;
        file.fault = errno == ELOOP ? "is a symbolic link" : strerror(errno);
        return file;
    }
    file.exists = true;
    struct stat info {};
    std::string text;
    // Asks about the open descriptor and not the path, so the checks and the reading concern the
    // same file even if the name is replaced meanwhile.
    if (fstat(descriptor, &info) != 0) {
        file.fault = strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        file.fault = "is a folder";
    } else if (!S_ISREG(info.st_mode)) {
        file.fault = "is not a plain file";
    } else if (info.st_nlink != 1) {
        file.fault = "has other names too (a hard link)";
    } else if (info.st_uid != geteuid() && info.st_uid != 0) {
        file.fault = "belongs to another user";
    } else {
        char buffer[4096];
        ssize_t got = 0;
        // Stops soon after the limit is passed, so a huge file costs little more than 1 MiB of
        // memory.
        while ((got = read(descriptor, buffer, sizeof buffer)) > 0 && text.size() <= kMaxIniBytes)
            text.append(buffer, static_cast<size_t>(got));
        if (got < 0) file.fault = strerror(errno);
        if (text.size() > kMaxIniBytes)
            file.fault = "is larger than " + std::to_string(kMaxIniBytes) + " bytes";
    }
    close(descriptor);
    if (file.fault.empty()) file.fault = TextFault(text);
    if (!file.fault.empty()) return file;
    // Without this the mark would stick to the first line, and a "[TarnCloud]" there would not
    // start with '['.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        file.byte_order_mark = true;
        text.erase(0, 3);
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) file.lines.push_back(line);
    return file;
}

// The first match wins. *value is meaningful only when the result is true: on the way it also
// receives the values of other keys in the section.
bool LookupKey(const IniFile& file, const std::string& key, std::string* value) {
    bool in_section = false;
    for (const std::string& line : file.lines) {
        std::string name;
        if (SectionName(line, &name)) {
            in_section = SameName(name, kSection);
            continue;
        }
        std::string found_key;
        if (in_section && KeyOf(line, &found_key, value) && SameName(found_key, key)) return true;
    }
    return false;
}

// Copies the lines to a new list and changes the key on the way. The first occurrence in the
// section is replaced where it stands and later ones are dropped, so one setting remains; with an
// empty value none does.
void AssignKey(IniFile* file, const std::string& key, const std::string& value) {
    std::vector<std::string> out;
    bool in_section = false;
    bool section_seen = false;
    bool written = false;
    // Adds the key to a section that ends without it. For "[TarnCloud]", "protocol=tls", "" it
    // goes in at index 2, ahead of the blank line.
    auto finish_section = [&]() {
        if (in_section && !written && !value.empty()) {
            // Before the blank lines that close the section.
            size_t at = out.size();
            while (at > 0 && Trim(out[at - 1]).empty()) --at;
            out.insert(out.begin() + static_cast<long>(at), key + "=" + value);
            written = true;
        }
    };
    for (const std::string& line : file->lines) {
        std::string name;
        if (SectionName(line, &name)) {
            // Has to run before in_section changes, as it judges the section that ends here. The
            // call after the loop does the same for the last section, which no header closes.
            finish_section();
            in_section = SameName(name, kSection);
            section_seen = section_seen || in_section;
            out.push_back(line);
            continue;
        }
        std::string found_key;
        std::string found_value;
        if (in_section && KeyOf(line, &found_key, &found_value) && SameName(found_key, key)) {
            if (!written && !value.empty()) out.push_back(key + "=" + value);
            written = true;
            continue;
        }
        out.push_back(line);
    }
    finish_section();
    if (!section_seen && !value.empty()) {
        if (!out.empty() && !Trim(out.back()).empty()) out.push_back("");
        out.push_back(std::string("[") + kSection + "]");
        out.push_back(key + "=" + value);
    }
    file->lines = out;
}

// The old file stays complete until the rename, so a reader sees either the old or the new text,
// not a half-written one. Lines end in "\n", including a last line that had no line end before.
bool WriteIni(const std::string& path, const IniFile& file) {
    std::string text = file.byte_order_mark ? "\xEF\xBB\xBF" : "";
    for (const std::string& line : file.lines) text += line + "\n";
    // mkstemp makes a name nobody has (O_EXCL), for the user alone.
    const size_t slash = path.rfind('/');
    // In the same folder because rename cannot cross file systems. mkstemp fills in the six X in
    // place, so temporary then holds the real name.
    std::string temporary =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
        ".config.ini.XXXXXX";
    const int descriptor = mkstemp(&temporary[0]);
    if (descriptor < 0) return false;
    bool written = true;
    // write may take fewer bytes than offered, so the loop goes on from done until the text is out
    // or a call fails.
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t put = write(descriptor, text.data() + done, text.size() - done);
        written = put > 0;
        done += written ? static_cast<size_t>(put) : 0;
    }
    // fsync and close stand left of && so that they run even after a failed write; otherwise the
    // descriptor would leak. Syncing before the rename keeps a crash from leaving the name on a
    // file without its contents.
    written = fsync(descriptor) == 0 && written;
    written = close(descriptor) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool RouteLibraryDiagnostics(std::string* error) {
    const std::string folder = FilesFolder();
    if (folder.empty()) {
        *error = "cannot find the folder of config.ini";
        return false;
    }
    const std::string path = folder + "config.ini";
    IniFile file = ReadIni(path);
    if (!file.fault.empty()) {
        // Never written over: the library reads none of it either, and says so in cloud.log.
        *error = path + " " + file.fault + ": it is not read, the defaults apply";
        return false;
    }
    std::string value;
    // An empty "diagnostics=" counts as no choice and is replaced as well.
    if (LookupKey(file, "diagnostics", &value) && !value.empty()) return true;
    AssignKey(&file, "diagnostics", "log");
    if (!WriteIni(path, file)) {
        *error = "cannot write diagnostics=log to " + path;
        return false;
    }
    return true;
}

// Locks the folder and not config.ini, because WriteIni puts a new file under that name and a lock
// on the old one would no longer meet the next run. LOCK_EX waits until another holder is done.
ConfigLock::ConfigLock(const std::string& folder) {
    if (folder.empty()) return;
    descriptor_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be locked (another file system's rules) leaves the runs unordered,
    // as they were before the lock: nothing a user could mend here.
    if (descriptor_ >= 0 && flock(descriptor_, LOCK_EX) != 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
}

ConfigLock::~ConfigLock() {
    if (descriptor_ >= 0) close(descriptor_);  // ends the lock
}

bool KeyForOneRead::Set(const std::string& key, const std::string& value, std::string* error) {
    const std::string folder = FilesFolder();
    if (folder.empty()) {
        *error = "cannot find the folder of config.ini";
        return false;
    }
    path_ = folder + "config.ini";
    key_ = key;
    IniFile file = ReadIni(path_);
    if (!file.fault.empty()) {
        // The library reads none of it either (and says so in cloud.log).
        *error = path_ + " " + file.fault + ": it is not read";
        return false;
    }
    std::string current;
    // Tells a key that was there from one that was not, which Restore needs: the first gets its
    // old value back, the second is removed.
    had_value_ = LookupKey(file, key, &current);
    // written_ stays false here, so Restore leaves the user's own setting alone.
    if (had_value_ && SameName(current, value)) return true;  // the file says so for good
    old_value_ = current;
    AssignKey(&file, key, value);
    if (!WriteIni(path_, file)) {
        *error = "cannot write " + key + "=" + value + " to " + path_;
        return false;
    }
    written_ = true;
    return true;
}

void KeyForOneRead::Restore() {
    if (!written_) return;
    // Cleared first so that the destructor does nothing after an explicit Restore.
    written_ = false;
    // Read afresh instead of kept from Set, so that changes made to other keys in between survive.
    IniFile file = ReadIni(path_);
    if (!file.fault.empty()) return;
    AssignKey(&file, key_, had_value_ ? old_value_ : "");
    WriteIni(path_, file);  // a failure leaves the key set for good, which does no harm
}

}  // namespace tcloud

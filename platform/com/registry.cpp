// The registry as a per-user store of directories and files:
//
//   $XDG_CONFIG_HOME/vyx/registry/HKEY_CURRENT_USER/...      (HKEY_CLASSES_ROOT is its Software\Classes)
//   $XDG_CONFIG_HOME/vyx/registry/HKEY_LOCAL_MACHINE/...
//
// A key is a directory "k.<folded name>" holding the file "name" (the key name as created, UTF-8),
// its subkeys and its values. A value is a file "v.<folded name>" (the default value: "v."), written
// whole to a temporary file "t.*" and renamed into place, so readers never see a torn value. A key
// appears by renaming a prepared temporary directory and disappears by being renamed away to "d.*"
// before its contents are removed, so concurrent processes see keys appear and vanish at once.
// Folded names are lower-cased and escaped: "/", "%", "~", control characters and other unsafe
// bytes become %XX, the prefix keeps "." and ".." from ever being a file name, and over-long
// names are shortened with a hash. A key handle holds a descriptor of its directory, so it keeps
// naming the same key while others rename or delete it.
#include "platform/com/winreg.h"
#include "platform/com/utf16.h"
#include "platform/kernel/config_folder.h"
#include "platform/kernel/win32_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

// Carries out registry calls as file operations relative to directory descriptors. A call resolves
// its key to a descriptor of its own, walks the subkey path one component at a time, and then
// reads, replaces, lists or removes entries there. Open handles are heap objects recorded in a
// mutex-guarded set; the lock covers lookup and duplication but no walking or value access, so
// closing a handle in one thread does not disturb a call already running in another. Values are
// not cached. Failures travel in errno, which has to be read before the next system call replaces
// it.
struct HKEY__ {
    // Owned by the handle: newHandle takes it over from an Fd and RegCloseKey closes it.
    int fd;         // the key's directory
    // Already passed through effectiveAccess, so the calls need to test KEY_* bits only.
    REGSAM access;  // rights the key was opened with
};

namespace {

using platform::com::detail::toUtf16;
using platform::com::detail::toUtf8;

// Requests that name no specific KEY_* right; effectiveAccess translates them when a handle is
// made.
constexpr REGSAM kMaximumAllowed = 0x02000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericRead = 0x80000000u;
// Counted in UTF-16 units for one path component, not for the whole path.
constexpr size_t kMaxKeyNameChars = 255;
// Counted in bytes after escaping: a Cyrillic letter takes two and an escaped byte three. With the
// two-byte prefix the longest name has 242 bytes.
constexpr size_t kMaxFileName = 240;  // below NAME_MAX with room for the prefix
// The first four bytes of a value file; readValue answers ERROR_BADDB without them.
constexpr char kValueMagic[4] = {'V', 'Y', 'X', 'V'};

// ---------------------------------------------------------------------------------------------
// Names

char16_t foldChar(char16_t c) {
    // The folded form ends up in file names, so changing any of these ranges would make entries
    // stored under the old form unreachable.
    if (c >= u'A' && c <= u'Z') return char16_t(c + 0x20);
    // 0xD7 is the multiplication sign, which has no lower case. 0xC4 becomes 0xE4.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 0x20);   // Latin-1
    // 0x3A2 is an unassigned position inside the capital letters.
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return char16_t(c + 0x20);  // Greek
    if (c >= 0x410 && c <= 0x42F) return char16_t(c + 0x20);                 // Cyrillic
    // This row lies 0x50 below its lower-case letters, so 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F) return char16_t(c + 0x50);
    // Other letters stay as they are, and names that differ only in their case are then separate
    // entries.
    return c;
}

// Upper-case ASCII is not accepted because names arrive folded, and capitals can then appear only
// as digits of an escape.
bool safeFileByte(unsigned char c) {
    if (c >= 0x80) return true;  // part of a UTF-8 sequence
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating null, hence the extra test for 0. The percent sign is left
    // out so that an escape cannot be confused with literal text.
    return std::strchr(" -_.{}()[]+,;=@!#$&'^", c) != nullptr && c != 0;
}

// The file-name form of a key or value name (without its prefix).
std::string foldedFileName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) c = foldChar(c);
    const std::string utf8 = toUtf8(folded);
    std::string out;
    for (unsigned char c : utf8) {
        if (safeFileByte(c)) {
            out += char(c);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            // One byte becomes three characters: a slash, 0x2F, gives %2F, and a percent sign
            // gives %25.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    if (out.size() > kMaxFileName) {
        // '~' is always escaped above, so a shortened name never equals a plain one.
        uint64_t hash = 1469598103934665603ull;
        // Runs over the whole folded name before escaping, so long names that agree in the part
        // that is kept still get different suffixes unless their hashes collide.
        for (unsigned char c : utf8) hash = (hash ^ c) * 1099511628211ull;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "~%016llx", static_cast<unsigned long long>(hash));
        // The suffix is 17 bytes, a tilde and 16 digits, which leaves 223 bytes of the name. The
        // cut may split an escape or a character; that does no harm because file names are never
        // decoded, the real name being stored in the key or the value.
        out.resize(kMaxFileName - 17);
        out += suffix;
    }
    return out;
}

// Separate prefixes let a key and a value of the same name share a directory, and keep the file
// "name" and temporary entries out of both listings.
std::string keyFile(std::u16string_view name) { return "k." + foldedFileName(name); }
std::string valueFile(std::u16string_view name) { return "v." + foldedFileName(name); }

// Null and empty text both give an empty name, which stands for the default value or, as a path,
// for the key itself.
std::u16string nameOf(LPCWSTR text) {
    std::u16string out;
    if (text != nullptr)
        for (; *text != 0; ++text) out += *text;
    return out;
}

// Splits a subkey path at backslashes. A leading separator or an empty component is an error; a
// trailing separator is ignored.
LSTATUS splitPath(LPCWSTR subKey, std::vector<std::u16string>& parts) {
    parts.clear();
    const std::u16string path = nameOf(subKey);
    // No components: the callers then work on the key they were given, except RegDeleteKeyW, which
    // refuses.
    if (path.empty()) return ERROR_SUCCESS;
    if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        // Two separators in a row end a component where it starts. A single one at the end passes,
        // because start then equals the size and the loop stops.
        if (end == start) return ERROR_BAD_PATHNAME;
        if (end - start > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Errors and descriptors

LSTATUS fromErrno(int error, bool writing) {
    if (error == ENOTDIR) return ERROR_BADKEY;  // a value file where a key's directory should be
    const DWORD otherwise = writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
    return static_cast<LSTATUS>(platform::kernel::win32ErrorFromErrno(error, otherwise));
}

// Sole owner of a descriptor. Declaring the moves removes the copies, so two objects cannot close
// the same number; that matters because the system soon reuses a closed number for another file.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing; the caller must close the descriptor or pass it on.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The old descriptor is closed first, so the argument must not be the one already held. close
    // may change errno, so an error still needed has to be copied before.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

int openDir(int at, const std::string& name) {
    // O_NOFOLLOW makes a symbolic link in place of a key fail to open instead of leading out of
    // the store.
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// A directory whose descriptor is still open but which has been removed.
bool isDeleted(int fd) {
    struct stat info;
    // A removed directory has a link count of 0 while descriptors keep it alive. A failing fstat
    // counts as not deleted.
    return ::fstat(fd, &info) == 0 && info.st_nlink == 0;
}

// ENOENT inside a key that another process deleted means the key is gone, not the entry.
LSTATUS missingIn(int keyFd) { return isDeleted(keyFd) ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND; }

// Process, thread and counter keep concurrent callers apart, as in t.4242.4243.0. A leftover of an
// ended process with the same number can still clash, so the file writer creates exclusively and
// retries.
std::string uniqueName(const char* prefix) {
    static std::atomic<unsigned long> counter{0};
    char name[96];
    std::snprintf(name, sizeof name, "%s%d.%ld.%lu", prefix, int(::getpid()), long(::syscall(SYS_gettid)),
                  counter.fetch_add(1));
    return name;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, at, size);
        // A write may accept only part of the data, so the loop goes on from where it stopped; an
        // interrupted call is repeated. On false, errno still holds the cause.
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += written;
        size -= size_t(written);
    }
    return true;
}

bool readAll(int fd, std::string& out) {
    out.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A count of 0 marks the end of the file, so an empty file succeeds with an empty string.
        // Null bytes are kept as data.
        if (got == 0) return true;
        out.append(buffer, size_t(got));
    }
}

// Creates a file in dir under a temporary name with the given contents and renames it to name,
// replacing what was there.
LSTATUS writeFileAtomically(int dir, const std::string& name, const std::string& contents) {
    std::string temp;
    Fd file;
    // Only a name clash leads to another round, and the counter in uniqueName gives it a new name;
    // other errors return at once.
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temp = uniqueName("t.");
        file.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file.valid() && errno != EEXIST) {
            const int error = errno;
            return error == ENOENT ? missingIn(dir) : fromErrno(error, true);
        }
    }
    if (!file.valid()) return ERROR_CANTWRITE;
    // The data is flushed before the rename, so that a crash cannot leave the final name on a file
    // whose contents never reached the disk.
    if (!writeAll(file.get(), contents.data(), contents.size()) || ::fdatasync(file.get()) != 0) {
        // Saved here because the close and the unlink below may overwrite errno.
        const int error = errno;
        file.reset();
        ::unlinkat(dir, temp.c_str(), 0);
        return fromErrno(error, true);
    }
    file.reset();
    // Source and target are in the same directory, so this is a single replacement: a reader opens
    // either the old value or the new one.
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return error == ENOENT ? missingIn(dir) : fromErrno(error, true);
    }
    return ERROR_SUCCESS;
}

// Removes everything inside dir, deepest first.
LSTATUS removeContents(int dir) {
    // closedir closes the descriptor it works on, so the stream gets a duplicate and dir stays
    // open for the caller. Duplicates share the read position, which is why the stream is rewound
    // before reading.
    Fd listing(::dup(dir));
    if (!listing.valid()) return fromErrno(errno, true);
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) return fromErrno(errno, true);
    // fdopendir has succeeded and the stream owns the descriptor now; without this it would be
    // closed twice.
    listing.release();
    ::rewinddir(stream);
    // The names are gathered before anything is removed, as a directory that changes while it is
    // read may skip entries.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = entry->d_type == DT_DIR;
        // Some file systems do not report the type in the listing, so it is looked up, without
        // following links.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            isDir = ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        entries.emplace_back(name, isDir);
    }
    ::closedir(stream);
    LSTATUS result = ERROR_SUCCESS;
    for (const auto& [name, isDir] : entries) {
        if (isDir) {
            Fd child(openDir(dir, name));
            if (child.valid()) {
                const LSTATUS inner = removeContents(child.get());
                // The first error is kept and the loop goes on, so that as much as possible is
                // removed.
                if (inner != ERROR_SUCCESS && result == ERROR_SUCCESS) result = inner;
            }
        }
        // A directory can be removed only when empty, hence after its contents. An entry that
        // someone else has removed already counts as done.
        if (::unlinkat(dir, name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT &&
            result == ERROR_SUCCESS)
            result = fromErrno(errno, true);
    }
    return result;
}

// Entry names in dir that start with prefix, sorted.
LSTATUS listEntries(int dir, const char* prefix, std::vector<std::string>& names) {
    // Leaves names empty on failure, so callers have to check the status. An empty prefix matches
    // everything, including the entries for the directory itself and its parent.
    names.clear();
    Fd listing(::dup(dir));
    if (!listing.valid()) return fromErrno(errno, false);
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) return fromErrno(errno, false);
    listing.release();
    ::rewinddir(stream);
    const size_t prefixLength = std::strlen(prefix);
    while (dirent* entry = ::readdir(stream))
        if (std::strncmp(entry->d_name, prefix, prefixLength) == 0) names.emplace_back(entry->d_name);
    ::closedir(stream);
    // The system lists entries in no fixed order; index-based enumeration needs the same order on
    // each call, and sorting provides it.
    std::sort(names.begin(), names.end());
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The store and its hives

// Empty when the user has no configuration folder.
std::string storeRoot() {
    const std::string config = platform::kernel::userConfigFolder();
    return config.empty() ? std::string() : config + "/vyx/registry";
}

// Opens (and with create, makes) each directory of an absolute path.
LSTATUS openPath(const std::string& path, bool create, Fd& out) {
    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fromErrno(errno, create);
    // Begins after the leading slash, so the path must be absolute.
    size_t start = 1;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        // Doubled slashes leave empty parts, which are skipped.
        if (part.empty()) continue;
        // Links are followed here, unlike in openDir, so a configuration directory may itself be a
        // symbolic link.
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid() && errno == ENOENT && create) {
            // EEXIST means that another process made the directory after the failed open, and
            // opening it again then succeeds. New directories are open to their owner only.
            if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return fromErrno(errno, true);
            next.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (!next.valid()) return fromErrno(errno, create);
        dir = std::move(next);
    }
    out = std::move(dir);
    return ERROR_SUCCESS;
}

// Opens the subkey called name of the key in dir; with create, makes it when missing (a prepared
// temporary directory renamed into place, so the key appears complete with its name).
LSTATUS openChild(int dir, const std::u16string& name, bool create, Fd& out, bool* created) {
    const std::string file = keyFile(name);
    if (created != nullptr) *created = false;
    // Each round first tries to open, then to create. A creator that loses the race against
    // another process cleans up and starts again, finding the other's key.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Fd child(openDir(dir, file));
        if (child.valid()) {
            out = std::move(child);
            return ERROR_SUCCESS;
        }
        if (errno != ENOENT) return fromErrno(errno, create);
        if (!create) return missingIn(dir);

        const std::string temp = uniqueName("t.");
        if (::mkdirat(dir, temp.c_str(), 0700) != 0) return errno == ENOENT ? missingIn(dir) : fromErrno(errno, true);
        Fd prepared(openDir(dir, temp));
        // The name is written before the key becomes visible, because RegEnumKeyExW reads it from
        // there and fails without it.
        LSTATUS status = prepared.valid() ? writeFileAtomically(prepared.get(), "name", toUtf8(name))
                                          : fromErrno(errno, true);
        if (status == ERROR_SUCCESS) {
            int renamed = ::renameat2(dir, temp.c_str(), dir, file.c_str(), RENAME_NOREPLACE);
            if (renamed != 0 && errno == EINVAL)  // file system without RENAME_NOREPLACE: a key
                renamed = ::renameat(dir, temp.c_str(), dir, file.c_str());  // directory is never empty
            if (renamed == 0) {
                if (created != nullptr) *created = true;
                // A descriptor follows its directory through a rename, so the prepared one already
                // refers to the finished key.
                out = std::move(prepared);
                return ERROR_SUCCESS;
            }
            const int error = errno;
            // Both codes say that the key exists by now: the first comes from a rename that must
            // not replace, the second from a plain rename onto a filled directory. They leave
            // status at success, which leads to another round.
            if (error != EEXIST && error != ENOTEMPTY) status = fromErrno(error, true);
        }
        // The name file has to go first, or the temporary directory could not be removed.
        if (prepared.valid()) removeContents(prepared.get());
        ::unlinkat(dir, temp.c_str(), AT_REMOVEDIR);
        if (status != ERROR_SUCCESS) return status;
        // Another process created the key first: open theirs.
    }
    return ERROR_CANTWRITE;
}

LSTATUS walk(int from, const std::vector<std::u16string>& parts, size_t count, bool create, Fd& out,
             bool* created) {
    // Works on a duplicate, so from stays open for its owner; a count of 0 returns just that
    // duplicate.
    Fd current(::dup(from));
    if (!current.valid()) return fromErrno(errno, create);
    if (created != nullptr) *created = false;
    for (size_t i = 0; i < count; ++i) {
        Fd next;
        // Only the last component reports creation: for A\B with A present and B missing the
        // answer is true, and a newly made A above an existing B cannot occur. Parents made before
        // a failure remain.
        const LSTATUS status = openChild(current.get(), parts[i], create, next, i + 1 == count ? created : nullptr);
        if (status != ERROR_SUCCESS) return status;
        current = std::move(next);
    }
    out = std::move(current);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Handles

std::mutex& handleMutex() {
    // Built on first use, so registry calls from static constructors in other files find it ready.
    static std::mutex mutex;
    return mutex;
}
// Holds the handles that are open; callers must own handleMutex. A key is looked up here by
// address before it is dereferenced, so an unknown value is refused without being read.
std::unordered_set<HKEY>& handles() {
    static std::unordered_set<HKEY> set;
    return set;
}

bool isPredefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

REGSAM effectiveAccess(REGSAM access) {
    // Either bit grants everything, whatever else was asked for.
    if ((access & (kMaximumAllowed | kGenericAll)) != 0) return KEY_ALL_ACCESS;
    // Generic rights add to the specific ones: generic read together with KEY_SET_VALUE allows
    // reading and setting.
    if ((access & kGenericRead) != 0) access |= KEY_READ;
    if ((access & kGenericWrite) != 0) access |= KEY_WRITE;
    return access;
}

// The directory of a key handle (a descriptor of its own) and the rights it was opened with.
// Hives are opened afresh on every call, so a change of XDG_CONFIG_HOME takes effect at once.
LSTATUS resolve(HKEY key, bool create, Fd& out, REGSAM& access) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (isPredefined(key)) {
        access = KEY_ALL_ACCESS;
        const bool machine = key == HKEY_LOCAL_MACHINE;
        Fd hive;
        const std::string root = storeRoot();
        if (root.empty()) return ERROR_PATH_NOT_FOUND;
        LSTATUS status = openPath(root + (machine ? "/HKEY_LOCAL_MACHINE" : "/HKEY_CURRENT_USER"), create, hive);
        if (status != ERROR_SUCCESS) return status;
        if (key != HKEY_CLASSES_ROOT) {
            out = std::move(hive);
            return ERROR_SUCCESS;
        }
        return walk(hive.get(), {u"Software", u"Classes"}, 2, create, out, nullptr);
    }
    std::lock_guard<std::mutex> lock(handleMutex());
    if (handles().count(key) == 0) return ERROR_INVALID_HANDLE;
    out.reset(::fcntl(key->fd, F_DUPFD_CLOEXEC, 0));
    if (!out.valid()) return fromErrno(errno, false);
    access = key->access;
    return ERROR_SUCCESS;
}

LSTATUS newHandle(Fd dir, REGSAM access, PHKEY result) {
    auto* key = new (std::nothrow) HKEY__{dir.get(), effectiveAccess(access)};
    if (key == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // Ownership passes only once the handle exists; on a failed allocation dir still closes the
    // descriptor.
    dir.release();
    std::lock_guard<std::mutex> lock(handleMutex());
    handles().insert(key);
    *result = key;
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Values

struct Value {
    DWORD type = REG_NONE;
    std::u16string name;
    // Raw bytes, with no conversion and no null added or removed.
    std::string data;
};

// The layout is magic, type and name length in four bytes each, then the UTF-8 name and the data
// up to the end of the file. A name of 4 bytes with 4 bytes of data makes 20 bytes. The numbers
// are in the machine's byte order.
std::string encodeValue(const std::u16string& name, DWORD type, const BYTE* data, DWORD size) {
    const std::string utf8Name = toUtf8(name);
    const uint32_t nameLength = uint32_t(utf8Name.size());
    std::string out(kValueMagic, sizeof kValueMagic);
    out.append(reinterpret_cast<const char*>(&type), sizeof type);
    out.append(reinterpret_cast<const char*>(&nameLength), sizeof nameLength);
    out += utf8Name;
    // Data may be null when the size is 0, so it is not touched then.
    if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
    return out;
}

LSTATUS readValue(int dir, const std::string& file, Value& value) {
    Fd fd(::openat(dir, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return errno == ENOENT ? missingIn(dir) : fromErrno(errno, false);
    std::string contents;
    if (!readAll(fd.get(), contents)) return fromErrno(errno, false);
    uint32_t nameLength = 0;
    // Twelve bytes is the fixed header; a shorter file is refused before its fields are read.
    if (contents.size() < 12 || std::memcmp(contents.data(), kValueMagic, 4) != 0) return ERROR_BADDB;
    std::memcpy(&value.type, contents.data() + 4, 4);
    std::memcpy(&nameLength, contents.data() + 8, 4);
    // The size is known to be at least 12, so the subtraction cannot wrap, while adding 12 to a
    // huge stored length could.
    if (nameLength > contents.size() - 12) return ERROR_BADDB;
    value.name = toUtf16(std::string_view(contents).substr(12, nameLength));
    value.data = contents.substr(12 + nameLength);
    return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *length characters (with the null); on success *length
// is the number of characters without the null, when too small the size needed with it.
LSTATUS copyName(const std::u16string& name, LPWSTR buffer, LPDWORD length) {
    // For a name of 4 characters a length of 4 fails and becomes 5; a length of 5 succeeds and
    // becomes 4.
    if (*length < name.size() + 1) {
        *length = DWORD(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *length = DWORD(name.size());
    return ERROR_SUCCESS;
}

// Copies value data the Windows way: no buffer answers the size, a small one ERROR_MORE_DATA with
// the size needed.
LSTATUS copyData(const Value& value, LPDWORD type, LPBYTE data, LPDWORD size) {
    // Set before the size checks, so the type is known even when the answer is ERROR_MORE_DATA.
    if (type != nullptr) *type = value.type;
    if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    const DWORD needed = DWORD(value.data.size());
    // Lets callers ask for the size first, allocate, and call again. The value may have grown in
    // between, so the second call can still report ERROR_MORE_DATA.
    if (data == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, value.data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS deleteKeyTree(int parent, const std::string& file) {
    // Renamed away first, so the key vanishes at once for everybody, then emptied deepest first.
    const std::string doomed = uniqueName("d.");
    if (::renameat(parent, file.c_str(), parent, doomed.c_str()) != 0)
        return errno == ENOENT ? missingIn(parent) : fromErrno(errno, true);
    // Descriptors that others hold on this key stay valid, but after the removal isDeleted
    // recognises them and their calls get ERROR_KEY_DELETED. If emptying fails, the rest stays
    // under the "d." name, which no listing of keys or values shows.
    Fd dir(openDir(parent, doomed));
    LSTATUS status = dir.valid() ? removeContents(dir.get()) : fromErrno(errno, true);
    if (::unlinkat(parent, doomed.c_str(), AT_REMOVEDIR) != 0 && status == ERROR_SUCCESS)
        status = fromErrno(errno, true);
    return status;
}

// A new handle with `access` on subKey of key. With `create` missing keys are made (RegCreateKeyExW),
// otherwise they must exist (RegOpenKeyExW).
LSTATUS openKey(HKEY key, LPCWSTR subKey, bool create, REGSAM access, PHKEY result, bool* created) {
    // The result is cleared before anything can fail, so after an error the caller holds null and
    // not an old handle.
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> parts;
    LSTATUS status = splitPath(subKey, parts);
    if (status != ERROR_SUCCESS) return status;
    Fd base;
    REGSAM baseAccess = 0;
    status = resolve(key, create, base, baseAccess);
    if (status != ERROR_SUCCESS) return status;
    Fd dir;
    status = walk(base.get(), parts, parts.size(), create, dir, created);
    if (status != ERROR_SUCCESS) return status;
    // An empty subkey gives a second, independent handle to the same key, even for a predefined
    // one, and it has to be closed too.
    return newHandle(std::move(dir), access, result);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

extern "C" {

// Class, options and security attributes are accepted and ignored, so keys are stored on disk
// whatever options are passed.
LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access,
                               LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    bool created = false;
    const LSTATUS status = openKey(key, subKey, true, access, result, &created);
    // Written only on success; after an error the caller's variable keeps its old value.
    if (status == ERROR_SUCCESS && disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return status;
}

LSTATUS WINAPI RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegCreateKeyExW(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return openKey(key, subKey, false, access, result, nullptr);
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
    // Predefined keys own no descriptor, so closing them does nothing and they remain usable.
    if (isPredefined(key)) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(handleMutex());
        // Whoever erases the entry owns the handle from then on, so a second close gets
        // ERROR_INVALID_HANDLE and does not free it again.
        if (key == nullptr || handles().erase(key) == 0) return ERROR_INVALID_HANDLE;
    }
    ::close(key->fd);
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    Fd dir;
    REGSAM access = 0;
    // Creating matters for a predefined key in a new store, whose directories are made by the
    // first write.
    LSTATUS status = resolve(key, true, dir, access);
    if (status != ERROR_SUCCESS) return status;
    if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::u16string name = nameOf(valueName);
    const std::string file = valueFile(name);
    Value existing;
    // Names that fold alike share a file, so setting PATH after Path replaces the data and keeps
    // Path. If the old file cannot be read, the given spelling is used.
    if (readValue(dir.get(), file, existing) == ERROR_SUCCESS) name = existing.name;  // keeps its first spelling
    return writeFileAtomically(dir.get(), file, encodeValue(name, type, data, size));
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    Fd dir;
    REGSAM access = 0;
    // Reading never creates: a store that does not exist yet answers ERROR_FILE_NOT_FOUND.
    LSTATUS status = resolve(key, false, dir, access);
    if (status != ERROR_SUCCESS) return status;
    if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    Value value;
    status = readValue(dir.get(), valueFile(nameOf(valueName)), value);
    if (status != ERROR_SUCCESS) return status;
    return copyData(value, type, data, size);
}

// Sets the default value of the key or of a subkey, which is created if missing. The caller's size
// is ignored and taken from the text with its null: two characters store 6 bytes.
LSTATUS WINAPI RegSetValueW(HKEY key, LPCWSTR subKey, DWORD type, LPCWSTR data, DWORD) {
    if (type != REG_SZ || data == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY target = key;
    if (subKey != nullptr && subKey[0] != 0) {
        const LSTATUS status =
            RegCreateKeyExW(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &target, nullptr);
        if (status != ERROR_SUCCESS) return status;
    }
    const std::u16string text = nameOf(data);
    const LSTATUS status = RegSetValueExW(target, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          DWORD((text.size() + 1) * sizeof(WCHAR)));
    // Closes only the handle opened here, never the caller's own.
    if (target != key) RegCloseKey(target);
    return status;
}

LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    Fd dir;
    REGSAM access = 0;
    LSTATUS status = resolve(key, false, dir, access);
    if (status != ERROR_SUCCESS) return status;
    if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (::unlinkat(dir.get(), valueFile(nameOf(valueName)).c_str(), 0) != 0)
        return errno == ENOENT ? missingIn(dir.get()) : fromErrno(errno, true);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    std::vector<std::u16string> parts;
    LSTATUS status = splitPath(subKey, parts);
    if (status != ERROR_SUCCESS) return status;
    // Without a path this would mean the open key itself, whose parent is not known from the
    // handle.
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    Fd base;
    REGSAM access = 0;
    status = resolve(key, false, base, access);
    if (status != ERROR_SUCCESS) return status;
    Fd parent;
    // Stops one component early, because renaming and removing need the parent: for A\B\C it opens
    // B and then deletes C in it.
    status = walk(base.get(), parts, parts.size() - 1, false, parent, nullptr);
    if (status != ERROR_SUCCESS) return status;
    const std::string file = keyFile(parts.back());
    Fd target(openDir(parent.get(), file));
    if (!target.valid()) return errno == ENOENT ? missingIn(parent.get()) : fromErrno(errno, false);
    std::vector<std::string> subkeys;
    // Values do not prevent deletion, as only entries with the key prefix are listed.
    status = listEntries(target.get(), "k.", subkeys);
    if (status != ERROR_SUCCESS) return status;
    if (!subkeys.empty()) return ERROR_ACCESS_DENIED;  // as on Windows: only leaf keys
    return deleteKeyTree(parent.get(), file);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    std::vector<std::u16string> parts;
    LSTATUS status = splitPath(subKey, parts);
    if (status != ERROR_SUCCESS) return status;
    Fd base;
    REGSAM access = 0;
    status = resolve(key, false, base, access);
    if (status != ERROR_SUCCESS) return status;
    if (!parts.empty()) {
        Fd parent;
        status = walk(base.get(), parts, parts.size() - 1, false, parent, nullptr);
        if (status != ERROR_SUCCESS) return status;
        // Here subkeys are welcome: the whole subtree goes along with the key.
        return deleteKeyTree(parent.get(), keyFile(parts.back()));
    }
    // No subkey: the key stays, its subkeys and values go.
    std::vector<std::string> entries;
    status = listEntries(base.get(), "", entries);
    if (status != ERROR_SUCCESS) return status;
    for (const std::string& entry : entries) {
        LSTATUS one = ERROR_SUCCESS;
        // Entries with other prefixes are passed over. The file "name" must remain, since the key
        // itself does and is still enumerated by it.
        if (entry.rfind("k.", 0) == 0) {
            one = deleteKeyTree(base.get(), entry);
            if (one == ERROR_FILE_NOT_FOUND) one = ERROR_SUCCESS;  // removed meanwhile by someone else
        } else if (entry.rfind("v.", 0) == 0) {
            if (::unlinkat(base.get(), entry.c_str(), 0) != 0 && errno != ENOENT) one = fromErrno(errno, true);
        }
        // One failure does not stop the rest; the first error is what the caller gets.
        if (one != ERROR_SUCCESS && status == ERROR_SUCCESS) status = one;
    }
    return status;
}

LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR keyClass,
                             LPDWORD classLength, void* lastWriteTime) {
    if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
    Fd dir;
    REGSAM access = 0;
    LSTATUS status = resolve(key, false, dir, access);
    // A hive that was never written has no directory yet, which counts as an empty key and not as
    // an error.
    if (status == ERROR_FILE_NOT_FOUND && isPredefined(key)) return ERROR_NO_MORE_ITEMS;  // empty store
    if (status != ERROR_SUCCESS) return status;
    if ((access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    std::vector<std::string> subkeys;
    // The directory is listed again on every call, so deleting a key moves later ones down by one;
    // a caller that deletes as it goes should keep asking for index 0.
    status = listEntries(dir.get(), "k.", subkeys);
    if (status != ERROR_SUCCESS) return status;
    if (index >= subkeys.size()) return ERROR_NO_MORE_ITEMS;

    const std::string& file = subkeys[index];
    std::string display;
    Fd nameFile(::openat(dir.get(), (file + "/name").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!nameFile.valid() || !readAll(nameFile.get(), display)) return fromErrno(errno, false);
    status = copyName(toUtf16(display), name, nameLength);
    if (status != ERROR_SUCCESS) return status;
    // Key classes are not stored, so an empty one is reported.
    if (keyClass != nullptr && classLength != nullptr && *classLength > 0) keyClass[0] = 0;
    if (classLength != nullptr) *classLength = 0;
    if (lastWriteTime != nullptr) {
        // FILETIME: 100-ns intervals since 1601-01-01
        struct stat info;
        // Stays 0 if the key vanished in the meantime. Otherwise the seconds between 1601 and 1970
        // are added before scaling, so the Unix time 0 becomes 116444736000000000.
        uint64_t stamp = 0;
        if (::fstatat(dir.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            stamp = (uint64_t(info.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(info.st_mtim.tv_nsec) / 100;
        // Copied bytewise, as the caller's structure may be aligned to four bytes only.
        std::memcpy(lastWriteTime, &stamp, sizeof stamp);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD,
                             LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (valueName == nullptr || valueNameLength == nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    Fd dir;
    REGSAM access = 0;
    LSTATUS status = resolve(key, false, dir, access);
    if (status == ERROR_FILE_NOT_FOUND && isPredefined(key)) return ERROR_NO_MORE_ITEMS;
    if (status != ERROR_SUCCESS) return status;
    if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::vector<std::string> values;
    status = listEntries(dir.get(), "v.", values);
    if (status != ERROR_SUCCESS) return status;
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    Value value;
    status = readValue(dir.get(), values[index], value);
    // The file was listed but is gone by now; the caller sees the end of the list and may miss
    // values that sort after it.
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;  // deleted while enumerating
    if (status != ERROR_SUCCESS) return status;
    // Both copies run even if the first finds its buffer too small, so one call reports both sizes
    // needed. If both fail, the status of the name is returned.
    const LSTATUS nameStatus = copyName(value.name, valueName, valueNameLength);
    const LSTATUS dataStatus = copyData(value, type, data, dataSize);
    return nameStatus != ERROR_SUCCESS ? nameStatus : dataStatus;
}

}  // extern "C"

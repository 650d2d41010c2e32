// Modules (shared objects and the main program), thread and process ids.
#include "platform/kernel/kernel_internal.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using platform::kernel::failOnNoMemory;

namespace {

// Load base (address of the ELF header) of a loaded object, which is what dladdr reports.
uintptr_t loadBase(const dl_phdr_info* info) {
    // Adds the lowest PT_LOAD address to the load bias. A fixed-address program with bias 0 and
    // lowest segment 0x400000 gives 0x400000; a shared object whose first segment is at 0 gives
    // just its bias.
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
            lowest = info->dlpi_phdr[i].p_vaddr;
    // With no loadable segment the bias alone is used; UINTPTR_MAX would make the sum wrap.
    if (lowest == UINTPTR_MAX) lowest = 0;
    long page = sysconf(_SC_PAGESIZE);
    return (info->dlpi_addr + lowest) & ~static_cast<uintptr_t>(page - 1);
}

std::string mainProgramPath() {
    char buffer[PATH_MAX];
    // readlink does not terminate the buffer, so the string is built from the returned length.
    // Failure gives an empty path, which modulePath reports as not found for a null module.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// The file mapped at `address`, as the kernel names it in /proc/self/maps: absolute and with every
// link resolved, however the object was loaded and wherever the process has moved since. Empty
// when no file is mapped there.
std::string mappedFile(uintptr_t address) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return {};
    std::string path;
    char* line = nullptr;
    size_t capacity = 0;
    while (path.empty() && getline(&line, &capacity, maps) > 0) {
        unsigned long start = 0, end = 0, inode = 0;
        int nameAt = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*x %*x:%*x %lu %n", &start, &end, &inode, &nameAt) < 3) continue;
        if (address < start || address >= end || inode == 0 || line[nameAt] != '/') continue;
        // The kernel writes a newline in a name as \012 and marks a file removed since.
        std::string name;
        for (const char* c = line + nameAt; *c != 0 && *c != '\n'; ++c) {
            if (std::strncmp(c, "\\012", 4) == 0) {
                name += '\n';
                c += 3;
            } else {
                name += *c;
            }
        }
        constexpr std::string_view kDeleted = " (deleted)";
        if (name.size() > kDeleted.size() && std::string_view(name).substr(name.size() - kDeleted.size()) == kDeleted)
            name.resize(name.size() - kDeleted.size());
        path = name;
    }
    std::free(line);
    std::fclose(maps);
    return path;
}

// A loaded object's full path, as Windows gives a module's: the loader keeps the name it was
// loaded by, which may be relative to the working directory of that moment.
std::string fullPath(uintptr_t base, const std::string& loadedName) {
    std::string path = mappedFile(base);
    if (!path.empty()) return path;
    char resolved[PATH_MAX];
    return realpath(loadedName.c_str(), resolved) ? std::string(resolved) : loadedName;
}

// A non-null name selects the search by name and base is then ignored. path and foundBase mean
// something only once found is true; name is borrowed and must outlive the search.
struct Search {
    uintptr_t base;       // find by base, or
    const char* name;     // by file name or path
    std::string path;
    uintptr_t foundBase;
    bool found;
};

// Callback for dl_iterate_phdr: returning 0 moves on to the next object and 1 stops, so the first
// match wins.
int visit(dl_phdr_info* info, size_t, void* data) {
    auto* s = static_cast<Search*>(data);
    const char* objectName = info->dlpi_name ? info->dlpi_name : "";
    uintptr_t base = loadBase(info);
    // The dynamic linker reports the main program with an empty name. It can therefore be found by
    // base but not by name, and its path comes from /proc/self/exe.
    bool isMain = objectName[0] == '\0';
    if (s->name) {
        if (isMain) return 0;
        const char* slash = std::strrchr(objectName, '/');
        const char* file = slash ? slash + 1 : objectName;
        // Compares exactly, with the full path or its last component: "/usr/lib/libm.so.6" matches
        // itself and "libm.so.6", but not "libm".
        if (std::strcmp(objectName, s->name) != 0 && std::strcmp(file, s->name) != 0) return 0;
    } else if (base != s->base) {
        return 0;
    }
    s->path = isMain ? mainProgramPath() : std::string(objectName);
    s->foundBase = base;
    s->found = true;
    return 1;
}

// The path of a module; the main program for null.
bool modulePath(HMODULE module, std::string& path) {
    if (!module) {
        path = mainProgramPath();
        return !path.empty();
    }
    Search s{reinterpret_cast<uintptr_t>(module), nullptr, {}, 0, false};
    dl_iterate_phdr(visit, &s);
    if (!s.found) return false;
    path = fullPath(s.foundBase, s.path);
    return true;
}

// Copies with the Windows truncation rule: the result is always terminated; a result that did not
// fit returns `size` with ERROR_INSUFFICIENT_BUFFER.
template <typename Char>
DWORD copyOut(const std::basic_string<Char>& text, Char* out, DWORD size) {
    if (!out || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A text of exactly `size` characters does not fit either, as the terminator needs a place.
    // With size 4, "abcd" is stored as "abc" and returns 4, while "abc" fits and returns 3.
    if (text.size() >= size) {
        std::memcpy(out, text.data(), (size - 1) * sizeof(Char));
        out[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(Char));
    out[text.size()] = 0;
    // Clears any older error, so ERROR_INSUFFICIENT_BUFFER after a call always belongs to that
    // call.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

}  // namespace

extern "C" {

static BOOL GetModuleHandleExAImpl(DWORD flags, LPCSTR moduleName, HMODULE* module) {
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    std::string path;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info info;
        // With this flag moduleName is not text but an address somewhere inside the module.
        if (!moduleName || dladdr(moduleName, &info) == 0 || !info.dli_fbase) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        // Searches again by the base dladdr gave, to get the same path the other lookups return;
        // dladdr's own file name is the fallback.
        Search s{reinterpret_cast<uintptr_t>(info.dli_fbase), nullptr, {}, 0, false};
        dl_iterate_phdr(visit, &s);
        *module = info.dli_fbase;
        path = s.found ? s.path : std::string(info.dli_fname ? info.dli_fname : "");
    } else if (!moduleName) {
        // The handle stays null here, and modulePath takes null as the main program. Asking by an
        // address inside the program gives its real base instead, which modulePath also resolves.
        return TRUE;  // the main program
    } else {
        Search s{0, moduleName, {}, 0, false};
        dl_iterate_phdr(visit, &s);
        if (!s.found) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        *module = reinterpret_cast<HMODULE>(s.foundBase);
        // Kept for the reference step below, which reopens the object by path.
        path = s.path;
    }
    // Without UNCHANGED_REFCOUNT the caller owns one reference, as a LoadLibrary would give it.
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && !path.empty() && path != mainProgramPath())
        dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    return TRUE;
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module) {
    // The implementation builds strings, which can throw, so it runs inside failOnNoMemory.
    return failOnNoMemory([&] { return GetModuleHandleExAImpl(flags, moduleName, module); });
}

static DWORD GetModuleFileNameAImpl(HMODULE module, LPSTR filename, DWORD size) {
    std::string path;
    if (!modulePath(module, path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copyOut(path, filename, size);
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR filename, DWORD size) {
    return failOnNoMemory([&] { return GetModuleFileNameAImpl(module, filename, size); });
}

static DWORD GetModuleFileNameWImpl(HMODULE module, LPWSTR filename, DWORD size) {
    std::string path;
    if (!modulePath(module, path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // This first call only measures. Passing the explicit length leaves the terminator out of the
    // count, since copyOut adds its own. With "/é", 3 bytes give 2 units.
    int units = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0);
    // An empty path makes the conversion return 0, which leaves an empty string here.
    std::u16string wide(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0)
        MultiByteToWideChar(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), wide.data(), units);
    // `size` and the result count UTF-16 units, not bytes.
    return copyOut(wide, filename, size);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size) {
    return failOnNoMemory([&] { return GetModuleFileNameWImpl(module, filename, size); });
}

// On Linux the main thread's id equals the process id, so the two calls return the same number
// there.
DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

}  // extern "C"

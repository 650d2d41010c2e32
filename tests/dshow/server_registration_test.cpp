// A filter module registered by the registration program from one folder, however its path is
// given, is created by a program started in another: the store holds the module's full path.
#include "platform/windows.h"
#include "tests/dshow/base_filter.h"
#include "tests/dshow/dshow_fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Finished {
    int status = -1;
    std::string output;
};

// Runs a program in `folder` and collects what it prints; its environment (the store) is ours.
Finished runIn(const fs::path& folder, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        if (chdir(folder.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    Finished run;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string canonical(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? std::string(resolved) : std::string();
}

class ServerRegistration : public DShowTest {
protected:
    std::u16string storedServerPath() {
        const std::u16string path = u"CLSID\\" + guidText(basefilter::CLSID_BaseFilter) + u"\\InprocServer32";
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
        WCHAR value[PATH_MAX];
        DWORD size = sizeof value;
        const LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::u16string(value) : std::u16string();
    }
};

TEST_F(ServerRegistration, TheStoreHoldsTheFullPathHoweverTheModuleWasNamed) {
    const fs::path module = canonical(VYX_BASE_FILTER);
    ASSERT_FALSE(module.empty());
    const fs::path registering = fs::path(home_) / "registering", consuming = fs::path(home_) / "using";
    fs::create_directories(registering);
    fs::create_directories(consuming);
    fs::create_symlink(module, registering / "linked.so");
    const fs::path buildFolder = module.parent_path().parent_path();
    struct Case {
        fs::path folder;
        std::string name;
    };
    const Case cases[] = {
        {buildFolder, (module.parent_path().filename() / module.filename()).string()},
        {buildFolder, "./" + module.parent_path().filename().string() + "//" + module.filename().string()},
        {registering, fs::relative(module, registering).string()},
        {registering, "./linked.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("regsvr " + c.name + " in " + c.folder.string());
        const Finished registered = runIn(c.folder, {VYX_REGSVR, c.name});
        ASSERT_EQ(registered.status, 0) << registered.output;
        EXPECT_EQ(storedServerPath(), widen(module.string()));
        const Finished consumer = runIn(consuming, {VYX_BASE_FILTER_CONSUMER});
        EXPECT_EQ(consumer.status, 0);
        EXPECT_EQ(consumer.output, "created\n");
        ASSERT_EQ(runIn(consuming, {VYX_REGSVR, "/u", module.string()}).status, 0);
        EXPECT_EQ(storedServerPath(), u"");
    }
}

// The module's name stays its full path after the process has moved to another folder.
TEST_F(ServerRegistration, AModuleLoadedByARelativePathIsNamedByItsFullPath) {
    const std::string module = canonical(VYX_BASE_FILTER);
    ASSERT_FALSE(module.empty());
    const fs::path previous = fs::current_path();
    const fs::path loading = fs::path(home_) / "loading";
    fs::create_directories(loading);
    fs::current_path(loading);
    void* handle = dlopen(fs::relative(module, loading).c_str(), RTLD_NOW | RTLD_LOCAL);
    fs::current_path(home_);
    ASSERT_NE(handle, nullptr) << dlerror();
    HMODULE loaded = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    ASSERT_TRUE(GetModuleHandleExA(flags, static_cast<LPCSTR>(dlsym(handle, "DllRegisterServer")), &loaded));
    char narrow[PATH_MAX];
    EXPECT_EQ(GetModuleFileNameA(loaded, narrow, PATH_MAX), DWORD(module.size()));
    EXPECT_EQ(std::string(narrow), module);
    WCHAR wide[PATH_MAX];
    EXPECT_EQ(GetModuleFileNameW(loaded, wide, PATH_MAX), DWORD(module.size()));
    EXPECT_EQ(std::u16string(wide), widen(module));
    dlclose(handle);
    fs::current_path(previous);
}

}  // namespace

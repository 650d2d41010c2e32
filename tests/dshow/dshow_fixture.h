// Shared setup of the DirectShow tests: a registry store of each test's own (XDG_CONFIG_HOME at a
// fresh temporary folder), COM initialised on the test thread, and helpers to register the test
// source library and to run a body in an unprivileged child process.
#pragma once

#include "platform/com/winreg.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/internal.h"
#include "tests/dshow/test_source.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

using platform::dshow::detail::ComPtr;

inline std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline std::u16string guidText(REFGUID guid) { return platform::dshow::detail::guidString(guid); }

class DShowTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vyx-dshow-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoFreeUnusedLibraries();
        CoUninitialize();
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(home_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(home_, ignored);
        unsetenv("XDG_CONFIG_HOME");
    }

    template <class T>
    static ComPtr<T> create(REFCLSID clsid, REFIID riid) {
        ComPtr<T> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, object.putVoid()), S_OK);
        return object;
    }

    static void setString(HKEY key, const char16_t* name, const std::u16string& value) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 DWORD((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
    }

    // Enters the test source library as the in-process server of CLSID_TestSource.
    static void registerTestSourceServer() {
        HKEY key = nullptr;
        const std::u16string path = u"CLSID\\" + guidText(testsource::CLSID_TestSource) + u"\\InprocServer32";
        ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, path.c_str(), &key), ERROR_SUCCESS);
        setString(key, nullptr, widen(VYX_TEST_SOURCE));
        setString(key, u"ThreadingModel", u"Both");
        RegCloseKey(key);
    }

    // Makes the whole configuration folder, and with it the store, readable but not writable for
    // the child that runUnprivileged starts.
    void makeStoreReadOnly() {
        namespace fs = std::filesystem;
        for (auto& entry : fs::recursive_directory_iterator(home_))
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
        fs::permissions(home_, fs::perms(0755));
    }

    // Runs body in a child process as the unprivileged user 65534 and returns its exit status (-1
    // when it crashed or hung). Only for root: others cannot switch users.
    static int runUnprivileged(const std::function<int()>& body) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(30);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
            _exit(body());
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(child, &status, WNOHANG) != child) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string home_;
};

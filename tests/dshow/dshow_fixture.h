// Shared setup of the DirectShow tests: a registry store of each test's own (XDG_CONFIG_HOME at a
// fresh temporary folder), COM initialised on the test thread, and helpers to register the test
// source library and to run a body in an unprivileged child process.
#pragma once

#include "platform/com/winreg.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/internal.h"
#include "tests/com/temp_store.h"
#include "tests/dshow/test_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

using platform::dshow::detail::ComPtr;

inline std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline std::u16string guidText(REFGUID guid) { return platform::dshow::detail::guidString(guid); }

class DShowTest : public TempStoreTest {
protected:
    void SetUp() override {
        TempStoreTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoFreeUnusedLibraries();
        CoUninitialize();
        TempStoreTest::TearDown();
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

    // Makes the whole configuration folder as it stands, and with it the store if there is one yet,
    // readable but not writable for the child that runUnprivileged starts.
    void makeConfigReadOnly() {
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
        return waitFor(child);
    }
};

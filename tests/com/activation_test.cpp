/*
 * Drives in-process COM activation from end to end: a separate registration program writes a
 * server library's path into the class store, and the test process then activates objects from it
 * through CoCreateInstance and CoGetClassObject. Each test runs on the fixture's store with COM
 * initialised, and either forks the registration program or writes the path itself to point the
 * class at a chosen library. Whether the server is resident is read from the dynamic loader, so
 * loading and unloading are observed rather than inferred from return codes. Failures are checked
 * both as HRESULTs and as the program's exit statuses.
 */
#include "platform/com/objbase.h"
#include "platform/com/winreg.h"
#include "tests/com/plain_unknown.h"
#include "tests/com/temp_store.h"
#include "tests/com/test_server.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// No test here registers this class, so activating it exercises the lookup failure.
constexpr CLSID CLSID_Unregistered = {0x0C1A5E78, 0x2B8D, 0x4E31, {0x8F, 0x60, 0x1D, 0x2C, 0x3B, 0x4A, 0x59, 0x68}};

bool serverLoaded() {
    // RTLD_NOLOAD yields a handle only if the library is already resident, so the probe never
    // loads it. A successful probe still adds a reference, which the dlclose below gives back;
    // otherwise asking would itself keep the library loaded.
    void* handle = dlopen(VYX_TEST_SERVER, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// Turns each byte into one UTF-16 unit, which is right only for ASCII paths.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Sets the class's server path directly, replacing the previous one, so a test can name a library
// the registration program would refuse. A failed ASSERT leaves only this function, not the
// calling test.
void registerServerAt(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{6B1E0C52-3F4A-4D77-9A21-5C0D8E4371B9}\\InprocServer32", &key),
              ERROR_SUCCESS);
    const std::u16string value = widen(path);
    // The size is in bytes and includes the terminator: a 5-character path gives (5 + 1) * 2 = 12.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class ActivationTest : public TempStoreTest {
protected:
    void SetUp() override {
        TempStoreTest::SetUp();
        // S_OK rather than S_FALSE shows that COM was not already initialised on this thread, so a
        // test that left an initialisation unbalanced is noticed here.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        // Unused servers are released while COM is still initialised.
        CoFreeUnusedLibraries();
        CoUninitialize();
        TempStoreTest::TearDown();
    }

    // Runs the registration program; returns its exit status and what it printed on stderr.
    int regsvr(const std::vector<std::string>& arguments, std::string* errors = nullptr, bool unprivileged = false) {
        const std::string errorFile = home_ + "/regsvr.err";
        const pid_t child = fork();
        if (child == 0) {
            // A pending alarm survives execv, so a registration program that hangs is killed after
            // 30 seconds instead of blocking the test.
            alarm(30);
            const int fd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd >= 0) dup2(fd, 2);
            // The group is dropped first, because after setuid the process may no longer change
            // it. Without root nothing is dropped. Statuses 100 and 101 mark failures of the
            // launch itself, apart from the program's own codes expected below.
            if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
            std::vector<char*> argv{const_cast<char*>(VYX_REGSVR)};
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(VYX_REGSVR, argv.data());
            _exit(101);
        }
        // The error file is complete only once the child has ended, so the wait comes before the
        // read.
        const int status = waitFor(child);
        if (errors != nullptr) {
            std::ifstream in(errorFile);
            std::stringstream text;
            text << in.rdbuf();
            *errors = text.str();
        }
        return status;
    }
};

TEST_F(ActivationTest, InprocServerIsLoadedAndUnloaded) {
    ASSERT_FALSE(serverLoaded());
    ASSERT_EQ(regsvr({VYX_TEST_SERVER}), 0);

    ITestObject* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(object->Answer(), 42);
    EXPECT_TRUE(serverLoaded());

    // Several threads at once share the one loaded library.
    std::vector<std::thread> threads;
    std::atomic<int> created{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                IUnknown* unknown = nullptr;
                if (CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown,
                                     reinterpret_cast<void**>(&unknown)) == S_OK) {
                    ++created;
                    unknown->Release();
                }
                CoFreeUnusedLibraries();  // never unloads while `object` lives
            }
        });
    for (std::thread& thread : threads) thread.join();
    // 8 threads * 20 rounds = 160, so not one concurrent activation may fail.
    EXPECT_EQ(created, 160);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(serverLoaded());

    // A held class object keeps the library too.
    IClassFactory* factory = nullptr;
    // Taken before the object is released, so that the factory is then the only thing holding the
    // library.
    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    object->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(serverLoaded());
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(serverLoaded());

    // Loaded again on demand; then unregistering makes the class unknown.
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_ITestObject, reinterpret_cast<void**>(&object)),
              S_OK);
    object->Release();
    ASSERT_EQ(regsvr({"/u", VYX_TEST_SERVER}), 0);
    // Starts non-null so that the check below proves the failed call cleared it.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_ITestObject, &none), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(none, nullptr);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(serverLoaded());
}

TEST_F(ActivationTest, ServerFailuresComeBackAsHresults) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);

    registerServerAt(home_ + "/missing.so");
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_DLLNOTFOUND);
    registerServerAt(VYX_PLATFORM_LIBRARY);  // loads, but serves no classes
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_ERRORINDLL);

    registerServerAt(VYX_TEST_SERVER);
    // The class factory decides about aggregation and interfaces.
    PlainUnknown outer;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, &outer, CLSCTX_ALL, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_ALL, nullptr, IID_ITestObject, &object), E_NOINTERFACE);
}

TEST_F(ActivationTest, RegistrationProgram) {
    ASSERT_EQ(regsvr({VYX_TEST_SERVER}), 0);
    ASSERT_EQ(regsvr({VYX_TEST_SERVER}), 0);  // twice leaves one registration
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6B1E0C52-3F4A-4D77-9A21-5C0D8E4371B9}\\InprocServer32", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    WCHAR path[512];
    // In bytes on input, as the query expects, not in characters.
    DWORD size = sizeof path;
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size), ERROR_SUCCESS);
    char resolved[PATH_MAX];
    // The stored path is compared with the resolved one, so the program must register an absolute
    // path with symbolic links followed.
    ASSERT_NE(realpath(VYX_TEST_SERVER, resolved), nullptr);
    EXPECT_EQ(std::u16string(path), widen(resolved));
    RegCloseKey(key);

    std::string errors;
    EXPECT_EQ(regsvr({"/u", VYX_TEST_SERVER}), 0);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6B1E0C52-3F4A-4D77-9A21-5C0D8E4371B9}", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regsvr({}, &errors), 1);
    EXPECT_EQ(regsvr({home_ + "/missing.so"}, &errors), 3);
    EXPECT_NE(errors.find("missing.so"), std::string::npos);
    EXPECT_EQ(regsvr({VYX_PLATFORM_LIBRARY}, &errors), 4);

    // A store that cannot be written: the access error as an HRESULT.
    makeStoreReadOnly();
    // Run unprivileged because root ignores file permission bits and could write the store anyway.
    EXPECT_EQ(regsvr({VYX_TEST_SERVER}, &errors, true), 5);
    // 0x80070005 is Win32 error 5, access denied, wrapped as an HRESULT.
    EXPECT_NE(errors.find("0x80070005"), std::string::npos) << errors;
    // The class was unregistered above, so finding no key shows that the failed registration left
    // nothing behind.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6B1E0C52-3F4A-4D77-9A21-5C0D8E4371B9}", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

}  // namespace
